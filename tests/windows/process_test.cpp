// The Windows process edge, checked on Windows (or under Wine), where the
// C runtime itself is the reference: sys::SplitCommandLine must give what
// the runtime gives as argv for the same command line, and bytes of a
// character cut short at the end of console output must not vanish.
//
//   process_test           runs every case, each in a child process started
//                          with that command line; exit status 0 when all
//                          agree
//   process_test --tail    writes "ab" and a cut character through
//                          sys::Write, then ends
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/command_line.hpp"
#include "sys/process.hpp"

namespace {

const wchar_t kChildVar[] = L"KIVURO_SPLIT_CHILD";

std::string shown(const std::vector<std::wstring>& args) {
  std::string s;
  for (const std::wstring& a : args) {
    s += '[';
    for (const wchar_t c : a) {
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
        s += buf;
      }
    }
    s += ']';
  }
  return s;
}

// The child: the runtime's argv against our split of the same line.
int child(int argc, wchar_t** argv) {
  const std::vector<std::wstring> runtime(argv, argv + argc);
  const std::vector<std::wstring> ours = sys::SplitCommandLine(GetCommandLineW());
  if (runtime == ours) return 0;
  std::printf("  runtime: %s\n  ours:    %s\n", shown(runtime).c_str(), shown(ours).c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (GetEnvironmentVariableW(kChildVar, nullptr, 0) > 0) return child(argc, argv);
  if (argc > 1 && std::wstring(argv[1]) == L"--tail") {
    (void)sys::Write(sys::Stream::Out, "ab\xE6\xB8");
    return 0;
  }

  // Whole command lines, the program name part included.
  const std::vector<std::wstring> cases = {
      L"prog",
      L"prog a b",
      L"prog \"a\"\"b c\"",
      L"prog \"a\"\"b\" c",
      L"prog \"\"",
      L"prog \"\"\"\"",
      L"prog \"\"\"\"\"\"",
      L"prog a\"\"b",
      L"prog \"a b\"c d",
      L"prog a\\b c\\\\d",
      L"prog a\\\"b",
      L"prog a\\\\\"b c\"",
      L"prog a\\\\\\\"b",
      L"prog \"a\\\\\" b",
      L"prog \"a\\\" b\"",
      L"prog \\\\\\\\\"x y\"",
      L"prog \"unterminated arg",
      L"prog \"ends in backslash\\",
      L"prog a\tb  c\t \td",
      L"prog   ",
      L"prog \"\" \"\" x",
      L"\"C:\\Program Files\\prog.exe\" a",
      L"\"pr\"og a",
      L"pr\"o g\" a",
      L"C:\\dir\\prog.exe \\\"a\\\"",
      L"prog 渋谷 \"新 宿\"",
  };
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableW(kChildVar, L"1");
  int failed = 0;
  for (const std::wstring& line : cases) {
    std::wstring buffer = line;  // CreateProcessW may write to it
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD code = 1;
    if (CreateProcessW(self, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      WaitForSingleObject(pi.hProcess, INFINITE);
      GetExitCodeProcess(pi.hProcess, &code);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    if (code != 0) {
      ++failed;
      std::printf("FAIL: %s\n", shown({line}).c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%zu cases, %d failed\n", cases.size(), failed);
  return failed == 0 ? 0 : 1;
}
