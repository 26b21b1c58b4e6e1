// Known folders for tests: each folder is whatever the test puts in, nothing meaning the system
// cannot give it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/known_folders.hpp"

namespace veltrane::test {

class FakeKnownFolders final : public platform::KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming_app_data() const override { return roaming; }
  std::optional<std::filesystem::path> user_profile() const override { return profile; }

  std::optional<std::filesystem::path> roaming;
  std::optional<std::filesystem::path> profile;
};

}  // namespace veltrane::test
