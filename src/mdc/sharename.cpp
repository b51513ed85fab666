// Share-name lookup through smb.conf files and the password file.
#include "mdc/sharename.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

constexpr int kLineSize = 1024;  // lines of up to 1023 characters
constexpr int kFieldSize = 128;  // user names and home directories
constexpr const char* kSearchList =
    "/usr/local/samba/lib/smb.conf:/opt/samba/lib/smb.conf:/opt/Brimvex/smb.conf:/etc/sfw/smb.conf";

// Closes a stdio stream on scope exit.
struct FileCloser {
  FILE* f;
  // A null stream is accepted because the callers store the result of fopen here before they test
  // it.
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

// Next line of f without its trailing "\n" / "\r"; lines too long for the
// buffer are passed over whole. False at the end of the file.
bool readLine(FILE* f, char* line) {
  for (;;) {
    if (std::fgets(line, kLineSize, f) == nullptr) return false;
    size_t n = std::strlen(line);
    bool complete = n > 0 && line[n - 1] == '\n';
    // A full buffer without a newline is ambiguous, so one more character is read. For a line of
    // exactly 1023 characters that character is the newline or the end of the file, and the line
    // is kept. Otherwise the rest is consumed, so that the tail of a long line is not taken for a
    // line of its own.
    if (!complete && n == kLineSize - 1) {
      int c = std::fgetc(f);
      if (c != '\n' && c != EOF) {
        while (c != '\n' && c != EOF) c = std::fgetc(f);
        continue;  // longer than 1023 characters
      }
    }
    // The newline goes first so that the "\r" of a "\r\n" ending becomes the last character and
    // can be dropped too.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return true;
  }
}

bool fileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

const char* skipBlanks(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

bool isSectionHeader(const char* line) { return *skipBlanks(line) == '['; }

// An absolute path that fits the result buffer.
bool storePath(const char* begin, size_t len, char* path) {
  // The longest path accepted has 255 characters, which leaves one byte for the terminator. On
  // failure path is left untouched.
  if (len == 0 || begin[0] != '/' || len >= SHARENAME_PATH_SIZE) return false;
  std::memcpy(path, begin, len);
  path[len] = '\0';
  return true;
}

// The value of a "path =" line: up to the first blank.
bool takePathValue(const char* line, char* path) {
  // The line must already begin with "path =", as the caller has checked, or the fixed offset
  // would run past a shorter line. "path = /srv/data x" gives "/srv/data".
  const char* v = skipBlanks(line + std::strlen("path ="));
  size_t len = std::strcspn(v, " \t");
  return storePath(v, len, path);
}

// Field n of a ':'-separated line into out (kFieldSize bytes); false when
// the line has no such field or it does not fit.
bool passwdField(const char* line, int n, char* out) {
  const char* p = line;
  // Each step moves just past one colon. In "ann:x:10:10::/home/ann:/bin/sh" field 0 is "ann",
  // field 4 is empty and still succeeds, and field 5 is "/home/ann".
  for (int i = 0; i < n; ++i) {
    p = std::strchr(p, ':');
    if (p == nullptr) return false;
    ++p;
  }
  size_t len = std::strcspn(p, ":");
  if (len >= kFieldSize) return false;
  std::memcpy(out, p, len);
  out[len] = '\0';
  return true;
}

int32_t homesLookup(const char* share, char* path) {
  std::string passwd = prefix_path("/etc/passwd");
  FileCloser f{std::fopen(passwd.c_str(), "re")};
  if (f.f == nullptr) return -1;
  if (share[0] == '\0' || share[1] == '\0') return -1;
  // The first character of the share is left out of the comparison: share "~ann" looks for user
  // "ann". The length test above keeps refName from being empty.
  const char* refName = share + 1;
  char line[kLineSize];
  char user[kFieldSize];
  char home[kFieldSize];
  char esc[2 * SHARENAME_PATH_SIZE];
  while (readLine(f.f, line)) {
    if (token_getNumTokens(line, ':') <= 1) continue;
    if (!passwdField(line, 0, user)) continue;
    OSL_Log(LOG_Debug1, "username is [%s] volName is [%s]\n", user,
            log_escape(refName, esc, sizeof esc));
    if (std::strcmp(user, refName) != 0) continue;
    // The first line with a matching user decides. If its home field is missing, too long, empty
    // or relative, the lookup fails without trying later lines.
    if (!passwdField(line, 5, home)) return -1;
    OSL_Log(LOG_Debug1, "refName is [%s] homeDir is [%s]\n", refName, home);
    return storePath(home, std::strlen(home), path) ? 0 : -1;
  }
  return -1;
}

}  // namespace

// Reads the file once. The share's own section wins wherever it stands, because [homes] is only
// noted on the way and homesLookup runs after the whole file has been read without a result.
int32_t parseSmbConfFile(const char* file, const char* share, char* path) {
  char esc[2 * SHARENAME_PATH_SIZE];
  // The escaped copy is for log lines only; the comparisons below use the share name as given.
  log_escape(share, esc, sizeof esc);
  OSL_Log(LOG_Debug1, "parseSmbConfFile: Opening [%s] looking for [%s]\n", file, esc);
  bool homes = false;
  {
    FileCloser f{std::fopen(file, "re")};
    if (f.f == nullptr) {
      OSL_Log(LOG_Error, "QDX1199I Could not find samba share name failed to open %s file\n",
              file);
      return -1;
    }
    // A section starts only when the whole line equals this text, case included, whereas a '['
    // after leading blanks is enough to end one.
    std::string header = std::string("[") + share + "]";
    char line[kLineSize];
    bool inSection = false;
    while (readLine(f.f, line)) {
      if (inSection) {
        if (!isSectionHeader(line)) {
          if (std::strncmp(skipBlanks(line), "path =", 6) != 0) continue;
          if (!takePathValue(skipBlanks(line), path)) {
            OSL_Log(LOG_Error, "parseSmbConfFile: share [%s] in [%s] has no usable path\n",
                    esc, file);
            // An unusable path is final for this file: neither a later "path =" line nor the home
            // directories are tried.
            return -1;
          }
          OSL_Log(LOG_Debug1, "parseSmbConfFile: Found [%s]. The path name is [%s]\n", esc,
                  path);
          return 0;
        }
        // The header that ended the section falls through to the comparisons below, so a [homes]
        // directly after it is still noted and a repeated header of the share opens the section
        // again.
        inSection = false;  // the share's section ended without a path
      }
      OSL_Log(LOG_Debug1, "debug parseSmbConfFile: smbName is [%s] volName is %s\n", esc, esc);
      if (std::strcmp(line, "[homes]") == 0) homes = true;
      if (header == line) inSection = true;
    }
  }
  if (!homes) return -1;
  return homesLookup(share, path);
}

int32_t sambaCheck(const char* share, char* path) {
  char esc[2 * SHARENAME_PATH_SIZE];
  log_escape(share, esc, sizeof esc);
  // When the variable is set, its file replaces the search list entirely: a missing file or share
  // is a failure, with no fallback to the standard places. Its path is used as given, without
  // prefix_path.
  const char* env = std::getenv("BRIMVEX_SMBPATH");
  if (env != nullptr) {
    OSL_Log(LOG_Debug1, "Using env var BRIMVEX_SMBPATH [%s] to find samba share path.\n", env);
    if (!fileExists(env)) {
      OSL_Log(LOG_Error,
              "sambaCheck: Could not find [%s] indicated by env var BRIMVEX_SMBPATH. The file "
              "does not exist.\n",
              env);
      return -1;
    }
    int32_t r = parseSmbConfFile(env, share, path);
    if (r == -1) {
      OSL_Log(LOG_Error, "sambaCheck: Could not find a samba share for [%s] in [%s].\n", esc,
              env);
    }
    return r;
  }
  int32_t r = -1;
  std::string list = kSearchList;
  size_t pos = 0;
  // A file that exists but does not resolve the share does not stop the search; the first success
  // does. After the last entry pos becomes size + 1, which ends the loop: with "a:b" it takes the
  // values 0, 2 and 4.
  while (r != 0 && pos <= list.size()) {
    size_t end = list.find(':', pos);
    if (end == std::string::npos) end = list.size();
    std::string file = prefix_path(list.substr(pos, end - pos));
    pos = end + 1;
    if (fileExists(file.c_str())) r = parseSmbConfFile(file.c_str(), share, path);
  }
  if (r == -1) {
    OSL_Log(LOG_Error,
            "QDX1519I Could not find the smb.conf file. \n If the share is a samba share set "
            "BRIMVEX_SMBPATH to the full path where the smb.conf file is located.  \n(ex: "
            "BRIMVEX_SMBPATH set to \"/usr/local/samba/lib/smb.conf\")\n Otherwise disreguard "
            "this warning.\n");
  }
  return r;
}

int32_t OSL_ShareNameToMountPoint(const FSUNI* share, FSUNI* out, int32_t outBytes) {
  char name[SHARENAME_PATH_SIZE];
  char esc[2 * SHARENAME_PATH_SIZE];
  // The result is emptied before anything can fail, so a name that cannot be converted or found
  // leaves an empty string in out.
  if (outBytes >= 2) out[0] = 0;
  if (fsuni2mb_name(name, share, sizeof name) != 0 || name[0] == '\0') {
    OSL_Log(LOG_Error, "QDX1201W OSL_ShareNameToMountPoint failed name is : %s\n",
            name[0] != '\0' ? log_escape(name, esc, sizeof esc) : "");
    return 3;
  }
  // An absolute name is returned as it stands, without a look at any smb.conf file or a check that
  // the directory exists.
  if (name[0] == '/') return mb2fsuni_name(out, name, outBytes) == 0 ? 0 : 3;
  char path[SHARENAME_PATH_SIZE] = {};
  if (sambaCheck(name, path) != 0 || mb2fsuni_name(out, path, outBytes) != 0) {
    OSL_Log(LOG_Error, "QDX1201W OSL_ShareNameToMountPoint failed name is : %s\n",
            log_escape(name, esc, sizeof esc));
    return 3;
  }
  return 0;
}
