// The descriptor owner closes exactly once, whichever way ownership ends, and
// reports a failed close in the library's one OS-error form.
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "core/os_error.h"

namespace {

using halvex::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OsError, TextOfTheSystemAndItsNumber) {
  struct Case {
    int number;
    const char* text;
  };
  for (const Case& c :
       {Case{ENOENT, "No such file or directory (os error 2)"}, Case{EISDIR, "Is a directory (os error 21)"},
        Case{EADDRINUSE, "Address already in use (os error 98)"}, Case{4242, "Unknown error 4242 (os error 4242)"}}) {
    EXPECT_EQ(halvex::os_error(c.number).message(), c.text);
  }
}

TEST(UniqueFd, EveryWayOfLettingGoClosesOnceOrNotAtAll) {
  const int a = open_null();
  const int b = open_null();
  ASSERT_TRUE(is_open(a) && is_open(b));
  {
    UniqueFd first(a);
    UniqueFd second(b);
    second = std::move(first);  // b is closed, a changes owner
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_FALSE(first.valid());
    UniqueFd third(std::move(second));
    EXPECT_EQ(third.get(), a);
    UniqueFd& same = third;
    third = std::move(same);  // moving onto itself keeps the descriptor
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));

  const int kept = open_null();
  {
    UniqueFd owner(kept);
    EXPECT_EQ(owner.release(), kept);
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(UniqueFd, CloseReportsWhatTheSystemReports) {
  UniqueFd owner(open_null());
  ASSERT_TRUE(owner.valid());
  EXPECT_TRUE(owner.close().ok());
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(owner.close().ok());  // nothing left to close

  // A descriptor someone else closed: the owner does not hide the fault.
  const int fd = open_null();
  UniqueFd stale(fd);
  ::close(fd);
  const halvex::Status closed = stale.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(stale.valid());
}

}  // namespace
