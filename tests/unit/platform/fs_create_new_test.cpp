// A file made new for the run: never anything that was already there, never through a link.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/fs.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>.
#include <aclapi.h>

#include <vector>

#include "../../../platform/win32/owner_only.h"
#include "common/utf.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ht::platform {
namespace {

FileSystem& fs() {
  return realFileSystem();
}

TEST(CreateNew, MakesAFileThatReadsBackWhatWasWritten) {
  test::TempDir tmp;
  // The second member is both the trace label and the file name. The names must differ, since
  // createNew refuses a path that exists.
  const std::pair<NewFile, const char*> kinds[] = {
      {NewFile::Private, "private"}, {NewFile::Shared, "shared"}, {NewFile::OwnerOnly, "owner-only"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    const std::string path = tmp.join(name);
    auto f = fs().createNew(path, kind);
    ASSERT_TRUE(f.isOk()) << f.error().text();
    ASSERT_TRUE((*f)->write("package bytes", 13).isOk());
    // Shorter than the 13 bytes written, so the read must stop at 7 and give "package". No
    // terminator is stored, hence the string built from the returned count.
    char buf[7];
    // Reads through the handle that wrote, from offset 0 although 13 bytes have just been written:
    // the handle must be readable too, and readAt goes by its offset argument.
    auto n = (*f)->readAt(buf, sizeof buf, 0);
    ASSERT_TRUE(n.isOk());
    EXPECT_EQ(std::string(buf, *n), "package");
    (*f)->close();
    EXPECT_EQ(test::readFile(path), "package bytes");
  }
}

TEST(CreateNew, AnExistingFileIsRefusedAndKept) {
  test::TempDir tmp;
  const std::string path = tmp.join("copy");
  test::writeFile(path, "kept");
  auto f = fs().createNew(path, NewFile::Private);
  ASSERT_FALSE(f.isOk());
  EXPECT_EQ(f.error().kind(), ErrorKind::Exists) << f.error().text();
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's own
  // wording after the colon is left open.
  EXPECT_EQ(f.error().text().rfind("open " + path + ": ", 0), 0u) << f.error().text();
  EXPECT_EQ(test::readFile(path), "kept");
}

TEST(CreateNew, TruncateCutsTheFileThroughItsHandle) {
  test::TempDir tmp;
  const std::string path = tmp.join("copy");
  auto f = fs().createNew(path, NewFile::Private);
  ASSERT_TRUE(f.isOk()) << f.error().text();
  ASSERT_TRUE((*f)->write("0123456789", 10).isOk());
  // Ten bytes are cut to four, and the size is asked of the same open handle. The later cut to 0
  // starts from those four.
  ASSERT_TRUE((*f)->truncate(4).isOk());
  auto size = (*f)->size();
  ASSERT_TRUE(size.isOk());
  EXPECT_EQ(*size, 4u);
  ASSERT_TRUE((*f)->truncate(0).isOk());
  (*f)->close();
  EXPECT_EQ(test::readFile(path), "");
}

#ifdef _WIN32
TEST(CreateNew, NoOneElseMayWriteRenameOrDeleteWhileTheHandleIsOpen) {
  test::TempDir tmp;
  const std::string path = tmp.join("copy");
  auto f = fs().createNew(path, NewFile::Private);
  ASSERT_TRUE(f.isOk()) << f.error().text();
  EXPECT_FALSE(fs().openAppend(path).isOk());
  EXPECT_FALSE(fs().rename(path, tmp.join("moved")).isOk());
  EXPECT_FALSE(fs().removeFile(path).isOk());
  // The reader is a temporary, gone at the end of this statement. Kept in a variable, it would
  // still hold the file open at the removal below, which must succeed.
  EXPECT_TRUE(fs().openRead(path).isOk()) << "readers are welcome";
  (*f)->close();
  EXPECT_TRUE(fs().removeFile(path).isOk());
}

// The SID of the user this process runs as.
std::vector<BYTE> currentUser() {
  // Raw bytes, since a TOKEN_USER is followed in the same buffer by the SID it points to. The
  // caller must keep the vector for as long as it uses the SID; an empty vector means failure.
  std::vector<BYTE> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  // The first query has no buffer and only reports the size needed. Should it report none, size
  // stays 0, the second query fails and the result is empty.
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

// A protected DACL of one entry: full access for the current user.
void expectOwnerOnly(PSECURITY_DESCRIPTOR descriptor) {
  // A fatal assertion here leaves only this helper; the calling test runs on.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the folder's entries are not inherited";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr) << "no DACL: everyone may open the file";
  // Exactly one entry, so once the checks below tie it to the current user, nobody else can have
  // been granted anything.
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // Masking first asks that each bit of full access is set and tolerates further bits.
  EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  std::vector<BYTE> user = currentUser();
  ASSERT_FALSE(user.empty());
  // The SID lies inline in the entry, beginning at SidStart, so the address of that field is the
  // SID's address. EqualSid takes non-const pointers, hence the cast.
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
}

// Wine's ntdll exports wine_get_version and the Windows one does not. The module is already loaded
// in the process, and GetModuleHandleW adds no reference, so nothing is released.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(CreateNew, AnOwnerOnlyFileGrantsTheCurrentUserAlone) {
  auto security = ownerOnlySecurity("key.pem");
  ASSERT_TRUE(security.isOk()) << security.error().text();
  // The attributes point at the descriptor inside the same object, so that object must stay where
  // it is while they are in use.
  EXPECT_EQ((*security)->attributes.lpSecurityDescriptor, &(*security)->descriptor);
  EXPECT_FALSE((*security)->attributes.bInheritHandle);
  expectOwnerOnly(&(*security)->descriptor);

  test::TempDir tmp;
  const std::string path = tmp.join("key.pem");
  auto f = fs().createNew(path, NewFile::OwnerOnly);
  ASSERT_TRUE(f.isOk()) << f.error().text();
  (*f)->close();
  const std::u16string wide16 = utf8ToUtf16(path);
  // wchar_t is 16 bits wide on Windows but a type distinct from char16_t, so the units are copied
  // one by one.
  const std::wstring wide(wide16.begin(), wide16.end());
  // A failed query returns all bits set, so a missing file fails this check as well.
  EXPECT_EQ(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0u) << "a file to keep";
  if (underWine()) GTEST_SKIP() << "Wine keeps no security descriptor on files (the one given is checked above)";
  // The system allocates this descriptor and LocalFree below releases it, which is reached even
  // when an assertion inside expectOwnerOnly fails.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  expectOwnerOnly(descriptor);
  LocalFree(descriptor);
}
#else
TEST(CreateNew, ALinkAtThePathIsRefusedAndNeverFollowed) {
  test::TempDir tmp;
  const std::string target = tmp.join("target");
  test::writeFile(target, "target");
  const std::string toFile = tmp.join("link-to-file");
  const std::string dangling = tmp.join("dangling");
  ASSERT_EQ(::symlink(target.c_str(), toFile.c_str()), 0);
  // The target does not exist. An open that creates and follows links would make the file there,
  // out of the caller's sight, so this case needs its own check at the end.
  ASSERT_EQ(::symlink(tmp.join("planted").c_str(), dangling.c_str()), 0);
  for (const std::string& link : {toFile, dangling}) {
    SCOPED_TRACE(link);
    auto f = fs().createNew(link, NewFile::Shared);
    ASSERT_FALSE(f.isOk());
    EXPECT_EQ(f.error().kind(), ErrorKind::Exists) << f.error().text();
  }
  EXPECT_EQ(test::readFile(target), "target");
  struct stat st {};
  // lstat must fail, which shows that no entry of any kind, not even a link, has appeared under
  // that name.
  EXPECT_NE(::lstat(tmp.join("planted").c_str(), &st), 0) << "the dangling link's target was created";
}

TEST(CreateNew, APrivateFileIsTheOwnersOnly) {
  test::TempDir tmp;
  // The mask would hide the modes asked for: under 022 a file made with 0666 ends up as 0644. It
  // belongs to the whole process, so it is put back before the assertions, which may return early.
  const mode_t old = ::umask(0);
  auto priv = fs().createNew(tmp.join("private"), NewFile::Private);
  auto shared = fs().createNew(tmp.join("shared"), NewFile::Shared);
  auto ownerOnly = fs().createNew(tmp.join("owner-only"), NewFile::OwnerOnly);
  ::umask(old);
  ASSERT_TRUE(priv.isOk() && shared.isOk() && ownerOnly.isOk());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.join("private").c_str(), &st), 0);
  // st_mode also carries the file type; 0777 keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.join("owner-only").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.join("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}
#endif

}  // namespace
}  // namespace ht::platform
