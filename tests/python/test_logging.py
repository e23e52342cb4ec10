"""Logger installation from Python, each case in a fresh interpreter."""
import os
import subprocess
import sys


def run_python(code, **env):
    full_env = dict(os.environ)
    full_env.pop("HALVEX_LOG", None)
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=60)


def test_second_initialisation_raises_and_first_stays():
    result = run_python(
        "import halvex_api\n"
        "halvex_api.init_halvex_logging()\n"
        "try:\n"
        "    halvex_api.init_halvex_logging()\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Logging has already been initialized. Call init_logging() only once."


def test_text_signature_and_docstring():
    import halvex_api

    assert halvex_api.init_halvex_logging.__text_signature__ == "()"
    doc = halvex_api.init_halvex_logging.__doc__
    assert doc.startswith("Initialize Halvex logging system from Python")
    assert doc.rstrip().endswith("RuntimeError: If logging has already been initialized")
