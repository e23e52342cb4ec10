"""Entry point of the halvex command.

Importing halvex (NumPy, matplotlib, the native modules) takes a moment, and a
Ctrl+C in that moment would break an import half way and show a traceback. So
the stop signals are held back until the command has its handlers in place;
one that came meanwhile is handled then, as any later one."""

import signal
import sys

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def main() -> int:
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    from halvex.cli import main as command

    return command(unblock=STOP_SIGNALS)


if __name__ == "__main__":
    sys.exit(main())
