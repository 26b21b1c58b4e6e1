// The program that takes the icons of programs, one run for many programs.
//
// Its protocol: pairs of lines on standard input, a program's path and the path of a PNG file to
// write; it writes each program's icon there, skips a program that has none, and ends with exit
// code 0 once its input has ended. On Windows this is PowerShell with the .NET drawing library
// (kept here as data, `windows_icon_extractor`); on Linux a short sh script that copies the PNG
// named by the program's desktop entry (`Exec` naming the program, `Icon` in the hicolor theme).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::platform {

struct IconExtractor {
  std::string program;
  std::vector<std::string> args;
  std::uint32_t creation_flags = 0;  // Windows process creation flags; 0 elsewhere
  // How long one run may take before it is killed and its results dropped.
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// powershell.exe with the script that saves each program's associated icon, started without a
// console window.
IconExtractor windows_icon_extractor();

// The extractor of this system: sh with the carried desktop-entry script.
IconExtractor system_icon_extractor();

}  // namespace veltrane::platform
