// The application user-model ID the program gives the Windows taskbar: Windows takes only
// dot-separated parts, at most 128 characters and no spaces, and an ID that changes with the
// version leaves a taskbar button pinned before an upgrade behind as another program's.
#include <gtest/gtest.h>

#include <string>

#include "ui/korvane_app.h"
#include "ui/platform_shell.h"

namespace korvane {
namespace {

TEST(PlatformShell, AnAppUserModelIdIsDottedPartsWithoutSpacesUpTo128Characters) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"Dunel.KORVANE", true},
      {"Company.Product.SubProduct.1-0-1a", true},
      {"Dunel." + std::string(122, 'K'), true},  // 128 characters
      {"Dunel." + std::string(123, 'K'), false},
      {"Dunel.KORVANE.1.0.1a build 20260619", false},
      {"Dunel.KORVANE\t", false},
      {"KORVANE", false},
      {"Dunel..KORVANE", false},
      {".KORVANE", false},
      {"Dunel.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_app_user_model_id(c.id), c.valid) << c.id;
}

TEST(PlatformShell, TheProgramsIdIsValidAndTheSameInEveryVersion) {
  EXPECT_TRUE(valid_app_user_model_id(APP_USER_MODEL_ID));
  EXPECT_EQ(std::string(APP_USER_MODEL_ID).find(VERSION), std::string::npos);
}

}  // namespace
}  // namespace korvane
