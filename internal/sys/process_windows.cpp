#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sys/command_line.hpp"
#include "sys/process.hpp"

namespace sys {
namespace {

std::string toUTF8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Invalid UTF-8 becomes U+FFFD rather than failing the whole text.
std::wstring toUTF16(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view w(text ? text : L"", n);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
  std::string s = w.empty() ? "error " + std::to_string(code) : toUTF8(w);
  if (text) LocalFree(text);
  return s;
}

// The handle behind descriptor 0, 1 or 2, null when the process has none.
HANDLE stdHandle(int fd) {
  const HANDLE h = GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Streams are named as on POSIX systems, so the message is the same text on
// every system.
errors::Error writeFailed(Stream stream, const std::string& why) {
  return errors::Error::New(std::string("write ") + (stream == Stream::Out ? "/dev/stdout" : "/dev/stderr") + ": " +
                            why);
}

// The length of s without a UTF-8 sequence that its end cuts short.
std::size_t wholeSequences(std::string_view s) {
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? s.size() - back : s.size();
  }
  return s.size();
}

// The start of a UTF-8 sequence that a write to a console cut short, one
// per stream. What is still held when the process ends is shown as U+FFFD
// rather than dropped.
struct Held {
  std::string bytes[2];
  ~Held() {
    for (const int fd : {1, 2}) {
      const std::string& b = bytes[fd - 1];
      const HANDLE h = stdHandle(fd);
      DWORD mode = 0;
      if (b.empty() || !h || !GetConsoleMode(h, &mode)) continue;
      const std::wstring w = toUTF16(b);
      DWORD done = 0;
      WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
    }
  }
};
Held held;

// A console shows UTF-16 whatever its code page, so text for it is converted
// here; a sequence split across two writes is held until it is complete.
errors::Error writeConsole(Stream stream, HANDLE h, std::string_view data) {
  std::string& carry = held.bytes[stream == Stream::Out ? 0 : 1];
  carry.append(data);
  const std::size_t whole = wholeSequences(carry);
  const std::wstring w = toUTF16(std::string_view(carry).substr(0, whole));
  carry.erase(0, whole);
  std::wstring_view left = w;
  while (!left.empty()) {
    // Modest pieces: old consoles reject one very large write.
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(left.size(), 8192));
    if (n < left.size() && IS_HIGH_SURROGATE(left[n - 1])) --n;
    DWORD done = 0;
    if (!WriteConsoleW(h, left.data(), n, &done, nullptr)) return writeFailed(stream, systemMessage(GetLastError()));
    if (done == 0) return writeFailed(stream, "console accepted nothing");
    left.remove_prefix(done);
  }
  return {};
}

}  // namespace

std::vector<std::string> Start(int argc, char** argv) {
  // The C runtime's text mode would turn "\n" into "\r\n" in anything that
  // still goes through stdio, and fold "\r\n" read from standard input.
  for (const int fd : {0, 1, 2}) {
    if (stdHandle(fd)) _setmode(fd, _O_BINARY);
  }
  // argv holds the arguments in the ANSI code page (932 in Japan), where
  // characters outside it are already lost; the UTF-16 command line has them.
  // Split here by the C runtime's rules, not CommandLineToArgvW's, which
  // read "" inside quotes differently.
  (void)argc, (void)argv;
  const std::vector<std::wstring> wargs = SplitCommandLine(GetCommandLineW());
  std::vector<std::string> args;
  for (std::size_t i = 1; i < wargs.size(); ++i) args.push_back(toUTF8(wargs[i]));
  return args;
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < line.size() ? line[k] : L'\0'; };
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };

  std::wstring name;
  bool quoted = false;
  for (; i < line.size() && line[i] != L'\0' && (quoted || !blank(line[i])); ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else {
      name += line[i];
    }
  }
  args.push_back(std::move(name));

  for (;;) {
    while (blank(at(i))) ++i;
    if (at(i) == L'\0') break;
    std::wstring arg;
    quoted = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (at(i) == L'\\') ++i, ++backslashes;
      bool literal = true;
      if (at(i) == L'"') {
        if (backslashes % 2 == 0) {
          if (quoted && at(i + 1) == L'"') {
            ++i;  // "" inside quotes: one literal quote, still quoted
          } else {
            literal = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, L'\\');
      const wchar_t c = at(i);
      if (c == L'\0' || (!quoted && blank(c))) break;
      if (literal) arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string Getenv(const char* name) {
  const std::wstring wname = toUTF16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return toUTF8(value);
    }
    value.resize(n);  // n counts the terminating NUL here
  }
}

std::pair<std::size_t, errors::Error> ReadIn(char* buf, std::size_t size) {
  // Binary mode (see Start): the bytes as they came, no code page and no
  // "\r\n" folding.
  if (!stdHandle(0)) return {0, {}};
  const int n = _read(0, buf, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
  if (n < 0) {
    // A pipe whose writer has gone reads as its end.
    if (errno == EPIPE) return {0, {}};
    return {0, errors::Error::New(std::string("read stdin: ") + std::strerror(errno))};
  }
  return {static_cast<std::size_t>(n), {}};
}

errors::Error Write(Stream stream, std::string_view data) {
  const int fd = stream == Stream::Out ? 1 : 2;
  const HANDLE h = stdHandle(fd);
  // Checked here: the C runtime treats an unopened descriptor as a caller's
  // bug and may end the process.
  if (!h) return writeFailed(stream, std::strerror(EBADF));
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return writeConsole(stream, h, data);
  // Files and pipes get the exact bytes. The C runtime maps Windows' errors
  // to errno, so failures read as they do on every other system.
  while (!data.empty()) {
    const int n = _write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
    if (n < 0) return writeFailed(stream, std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool IsTerminal(Stream stream) {
  const HANDLE h = stdHandle(stream == Stream::Out ? 1 : 2);
  DWORD mode = 0;
  return h && GetConsoleMode(h, &mode);
}

namespace {

// One argument as the C runtime reads it back (SplitCommandLine): quoted
// when it holds a space, a tab or a quote, or is empty; backslashes doubled
// only before a quote.
std::wstring quoteArg(std::wstring_view a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(a);
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

struct HandleCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

std::pair<int, errors::Error> RunBeside(std::string_view name, const std::vector<std::string>& args) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {1, errors::Error::New("自分の実行ファイルの場所がわかりません: " + systemMessage(GetLastError()))};
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  std::wstring path = self.substr(0, self.find_last_of(L"\\/") + 1) + toUTF16(name) + L".exe";
  const std::string shown = toUTF8(path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {1, errors::Error::New(std::string(name) + ".exe が見つかりません: " + shown + "（kivuro と同じフォルダーに置いてください）")};
  }
  std::wstring line = quoteArg(path);
  for (const std::string& a : args) line += L" " + quoteArg(toUTF16(a));

  // The child writes to the very handles this process has.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (const HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return {1, errors::Error::New(shown + " を実行できません: " + systemMessage(GetLastError()))};
  }
  const OwnedHandle process(pi.hProcess), thread(pi.hThread);
  DWORD status = 1;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &status)) {
    return {1, errors::Error::New(shown + ": " + systemMessage(GetLastError()))};
  }
  return {static_cast<int>(status), {}};
}

}  // namespace sys
