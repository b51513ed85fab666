// perf: defaults, options, usage text and the interactive set-up.
#include "perf/options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// The strings are literals, so the result needs no freeing. A new test type needs its case here,
// or it prints as UNKNOWN.
const char* TestType2Str(TestType t) {
  switch (t) {
    case TestType::READ: return "READ";
    case TestType::WRITE: return "WRITE";
    case TestType::WRITE_READ: return "WRITE_READ";
    case TestType::APPEND: return "APPEND";
    case TestType::TRUNCATE: return "TRUNCATE";
    case TestType::READ_EOF_TEST: return "READ_EOF_TEST";
  }
  return "UNKNOWN";
}

// The memset gives each field not named below its default of zero: an empty file name, no
// validation, no header, no close delay. It requires PerfConfig to stay plain data; a member such
// as std::string would be broken by it.
void perf_defaults(PerfRun* run) {
  PerfConfig& c = run->cfg;
  std::memset(&c, 0, sizeof c);
  c.direct = 1;
  c.aligned = 1;
  c.removeBefore = 1;
  c.loopsPerThread = 1;
  c.testType = TestType::WRITE_READ;
  c.recordSize = 1048576;
  // 100 times 1048576, the 100m of the usage text.
  c.ioSize = 104857600;
  // Zero means one pass, since nextPass stops at a count of 0.
  run->loops = 0;
  run->threads = 0;
}

void perf_usage(FILE* out) {
  fputs(
      "Command line usage: perf -o [r,w,wr,a,t,e] -b [] -s [] -l [] -v [] -c [] -d filename\n"
      "\t-?\tPrint this help message and exit\n"
      "\t-o\tFile mode:   (Default \"wr\"\n"
      "\t\t\tr  - read (O_RDONLY)\n"
      "\t\t\tw  - write (O_WRONLY | O_CREAT | O_TRUNC)\n"
      "\t\t\twr - write then read.\n"
      "\t\t\ta  - append (O_WRONLY | O_APPEND)\n"
      "\t\t\tt  - trucate to size specified by -s\n"
      "\t\t\te  - read until EOF (O_RDONLY)\n"
      "\t-b\tRecord size to read or write (size[k,m,g]). (Default 1m)\n"
      "\t-s\tTotal IO to perform (size[k,m,g]). (Default 100m)\n"
      "\t-l\tNumber of loops. (Default none). (-1 loop infinitely)\n"
      "\t-d\tDo direct IO (0 or 1). (Default 1)\n"
      "\t-a\tDo aligned IO (0 or 1). (Default 1)\n"
      "\t-r\tRemove the file prior to writing (0 or 1). (Default 1)\n"
      "\t-w\tRemove after each loop (0 or 1). (Default 0)\n"
      "\t-h\tAdd a description header to the beginning of the file (0 or 1). (Default 0)\n"
      "\t-v\tValidate character ('-' for ramp). (Default none)\n"
      "\t-t\tNumber of threads. (only write, read or write_read tests) (Default none)\n"
      "\t-c\tDelay close timeout in seconds both read and write. (Default 0)\n"
      "\t EX:\t perf -o wr -b 1m -s 100m -d /nfs/test\n",
      out);
}

// Text without digits gives 0 and still returns true, so callers that need a positive size test
// for it themselves. On false, *size is left as it was.
bool getSize(const char* text, int64_t* size) {
  // strtoll reports overflow only through errno and does not clear it on success, so an old ERANGE
  // would be taken for a new one.
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  long long unit = 1;
  // The letters are tried in the order K, M, G wherever they stand: "2g" gives 2147483648, and
  // "5mk" gives 5120 because the K wins.
  if (std::strpbrk(text, "Kk"))
    unit = 1024;
  else if (std::strpbrk(text, "Mm"))
    unit = 1048576;
  else if (std::strpbrk(text, "Gg"))
    unit = 1073741824;
  long long product;
  // The number may fit while the product does not: "9000000000g" passes strtoll but goes beyond 64
  // bits here.
  if (__builtin_mul_overflow(v, unit, &product)) return false;
  *size = product;
  return true;
}

namespace {

// The leading decimal integer of text, held to 32 bits.
int32_t toInt32(const char* text) {
  // strtoll stops at the 64-bit limits, so even a longer number ends up clamped: "3000000000"
  // gives 2147483647. Text without digits gives 0.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Sets the test named by text; false (nothing changed) for an unknown name.
bool setMode(PerfConfig* c, const char* text, bool commandLine) {
  if (!std::strcmp(text, "r")) {
    c->testType = TestType::READ;
  } else if (!std::strcmp(text, "w")) {
    c->testType = TestType::WRITE;
  } else if (!std::strcmp(text, "wr")) {
    c->testType = TestType::WRITE_READ;
  } else if (!std::strcmp(text, "a")) {
    c->testType = TestType::APPEND;
    // main reads this count to decide whether the file is removed before writing.
    c->appendCount++;
  } else if (!std::strcmp(text, "t")) {
    c->testType = TestType::TRUNCATE;
  } else if (commandLine && !std::strcmp(text, "e")) {
    // Only the command line accepts this test; the interactive question does not offer it.
    c->testType = TestType::READ_EOF_TEST;
    // The size is cleared at this point of the option scan, so a -s given earlier is lost and one
    // given later counts.
    c->ioSize = 0;
  } else {
    return false;
  }
  return true;
}

bool setFileName(PerfConfig* c, const char* name) {
  size_t n = std::strlen(name);
  // A name of exactly kFileNameMax characters passes, so fileName must hold one byte more for the
  // terminator copied below. A refused name leaves the earlier one in place.
  if (n > static_cast<size_t>(kFileNameMax)) return false;
  std::memcpy(c->fileName, name, n + 1);
  return true;
}

}  // namespace

// Options are applied from left to right, so a repeated one replaces the earlier value. What was
// stored before an error stays in run, but the caller then exits.
int perf_options(int argc, char** argv, PerfRun* run) {
  PerfConfig& c = run->cfg;
  int opt;
  // Options end at the first operand, which names the file.
  while ((opt = getopt(argc, argv, "+o:b:s:v:l:c:d:a:t:r:w:h:?")) != -1) {
    switch (opt) {
      case 'o':
        setMode(&c, optarg, true);
        break;
      case 'b':
      case 's': {
        int64_t v;
        // The order matters: v has no value when getSize fails. Text without digits arrives as 0
        // and is refused here too.
        if (!getSize(optarg, &v) || v <= 0) {
          printf("-%c must have a size greater than 0\n", opt);
          perf_usage(stdout);
          return kExitBadValue;
        }
        (opt == 'b' ? c.recordSize : c.ioSize) = v;
        break;
      }
      case 'v':
        // Only the first character counts. An empty argument stores 0, which turns validation off.
        c.validate = optarg[0];
        break;
      case 'l':
        run->loops = toInt32(optarg);
        break;
      case 'c':
        c.closeDelay = toInt32(optarg);
        break;
      case 't': {
        int32_t t = toInt32(optarg);
        // A negative count becomes 0, which main takes as a run without threads; a large one is
        // cut to kMaxThreads.
        run->threads = t < 0 ? 0 : (t > kMaxThreads ? kMaxThreads : t);
        break;
      }
      case 'd':
      case 'a':
      case 'r':
      case 'w':
      case 'h': {
        // Comparing the whole argument refuses "01" or "1x" and lets the subtraction below yield
        // only 0 or 1.
        if (std::strcmp(optarg, "0") != 0 && std::strcmp(optarg, "1") != 0) {
          printf("-%c must have an argument of 1 or 0\n", opt);
          perf_usage(stdout);
          return kExitBadValue;
        }
        int32_t v = optarg[0] - '0';
        switch (opt) {
          case 'd': c.direct = v; break;
          case 'a': c.aligned = v; break;
          case 'r': c.removeBefore = v; break;
          case 'w': c.removeAfter = v; break;
          default: c.header = v; break;
        }
        break;
      }
      // getopt returns '?' for an unknown option and for a missing argument as well as for -?, so
      // all of these print the usage to stderr and give kExitUsage.
      default:
        perf_usage(stderr);
        return kExitUsage;
    }
  }
  // getopt leaves optind at the first operand; later operands are not looked at. With none, the
  // name stays empty and main reports it.
  if (optind < argc && !setFileName(&c, argv[optind])) {
    fprintf(stderr, " File name longer than %d characters.\n", kFileNameMax);
    perf_usage(stdout);
    return kExitNoFile;
  }
  return -1;
}

namespace {

// One line of standard input without its line end, at most kFileNameMax
// characters; the end of input reads as an empty line. False when the line
// was longer (the rest of it is read and dropped).
bool readAnswer(char (&answer)[kFileNameMax + 1]) {
  // The prompts do not end in a newline, so a line-buffered stdout would hold them back while the
  // user is waited for.
  fflush(stdout);
  size_t n = 0;
  bool fits = true;
  int ch;
  // Reading goes on to the line end even when the buffer is full; otherwise the rest would answer
  // the next question.
  while ((ch = getchar()) != EOF && ch != '\n') {
    if (n < static_cast<size_t>(kFileNameMax))
      answer[n++] = static_cast<char>(ch);
    else
      fits = false;
  }
  // Drops the carriage return of input with CR LF line ends.
  if (n > 0 && answer[n - 1] == '\r') n--;
  answer[n] = 0;
  if (!fits) {
    printf("Answer longer than %d characters ignored.\n", kFileNameMax);
    // A cut answer is emptied so that no caller can use part of a file name.
    answer[0] = 0;
  }
  return fits;
}

// The prompt is a format and must hold exactly one %lld, filled with the current value. An empty,
// overlong or refused answer keeps that value.
void askSize(const char* prompt, const char* name, int64_t* value) {
  char a[kFileNameMax + 1];
  printf(prompt, static_cast<long long>(*value));
  if (!readAnswer(a) || !a[0]) return;
  int64_t v;
  if (getSize(a, &v) && v > 0)
    *value = v;
  else
    printf("%s must be greater than 0\n", name);
}

// The prompt must hold exactly one %d. An empty answer keeps the value, but one without digits
// sets 0 through toInt32.
void askInt(const char* prompt, int32_t* value) {
  char a[kFileNameMax + 1];
  printf(prompt, *value);
  if (readAnswer(a) && a[0]) *value = toInt32(a);
}

}  // namespace

int perf_interactive(PerfRun* run) {
  PerfConfig& c = run->cfg;
  char a[kFileNameMax + 1];
  perf_usage(stdout);
  c.testType = TestType::WRITE_READ;
  c.direct = 1;
  run->loops = 0;

  printf("\nEnter to continue interactive setup or \"q\" to exit.\n");
  // Only an exact "q" leaves, with status 0. At the end of input each answer reads as empty, so
  // the defaults stay and main stops at the missing file name.
  if (readAnswer(a) && !std::strcmp(a, "q")) return 0;

  printf("filename\t(%s) : ", c.fileName);
  // readAnswer passes at most kFileNameMax characters, so setFileName cannot refuse this one.
  if (readAnswer(a) && a[0]) setFileName(&c, a);

  printf("mode    \t(%s) (r,w,wr,a) : ", TestType2Str(c.testType));
  if (readAnswer(a) && a[0]) setMode(&c, a, false);

  askSize("recordsize\t(%lld) : ", "recordsize", &c.recordSize);
  askSize("fileSize\t(%lld) : ", "fileSize", &c.ioSize);
  askInt("direct IO\t(%d) (1 or 0) : ", &c.direct);
  askInt("aligned IO\t(%d) (1 or 0) : ", &c.aligned);
  askInt("Remove file prior to write\t(%d) (1 or 0) : ", &c.removeBefore);
  askInt("Remove file after each loop\t(%d) (1 or 0) : ", &c.removeAfter);

  printf("validate\t(%c): ", c.validate);
  if (readAnswer(a) && a[0]) c.validate = a[0];

  askInt("loops   \t(%d) : ", &run->loops);
  printf("\n");
  return -1;
}
