#pragma once

#include <string>

namespace veltrane::test {

// What a finished program left: its exit code and both outputs.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

}  // namespace veltrane::test
