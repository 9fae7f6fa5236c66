// A package held for the update run: on Windows no one may write to it while the handle is open.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "temp_dir.h"

namespace ht::platform {
namespace {

TEST(OpenReadDenyWrite, WritersAreRefusedWhileTheHandleIsOpen) {
  test::TempDir tmp;
  const std::string path = tmp.join("package.zip");
  test::writeFile(path, "package bytes");
  FileSystem& fs = realFileSystem();
  {
    auto held = fs.openReadDenyWrite(path);
    ASSERT_TRUE(held.isOk()) << held.error().text();
    char buf[7];
    auto n = (*held)->readAt(buf, sizeof buf, 0);
    ASSERT_TRUE(n.isOk());
    EXPECT_EQ(std::string(buf, *n), "package");
    auto reader = fs.openRead(path);
    EXPECT_TRUE(reader.isOk()) << "readers are welcome";
#ifdef _WIN32
    auto writer = fs.openAppend(path);
    ASSERT_FALSE(writer.isOk());
    EXPECT_EQ(writer.error().kind(), ErrorKind::Busy) << writer.error().text();
    EXPECT_FALSE(fs.rename(path, tmp.join("moved.zip")).isOk());
#endif
  }
  // Closed: writers may open it again.
  auto writer = fs.openAppend(path);
  ASSERT_TRUE(writer.isOk()) << writer.error().text();
#ifdef _WIN32
  // And the other way round: while a writer holds it, the run can't take it.
  auto held = fs.openReadDenyWrite(path);
  EXPECT_FALSE(held.isOk());
#endif
  (*writer)->close();
}

}  // namespace
}  // namespace ht::platform
