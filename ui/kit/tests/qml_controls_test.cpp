// The pages draw their controls with the kit's pieces (ui/kit/qml), in the kit's colours and
// face: a Qt Quick Controls control placed directly on a page draws in the style's own look (a
// grey busy wheel, a white tooltip, a blue button), unlike everything around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "ui/kit/tests/source_text.hpp"

namespace {

namespace fs = std::filesystem;

using tavo::ui::kit::testing::slurp;

TEST(QmlControls, PagesPlaceNoStyledQtControlOutsideTheKit) {
  const fs::path ui = fs::path(TAVO_LOCALE_DIR).parent_path().parent_path();
  // The controls the style draws itself; containers the pages give their own background
  // (Popup) and the kit's own use of the style (its scroll bars) are not listed.
  static const std::regex control(
      R"re((?:^|[\s;{:])(Button|RoundButton|ToolButton|DelayButton|TextField|TextArea|ToolTip|BusyIndicator|ProgressBar|Slider|RangeSlider|Switch|CheckBox|RadioButton|ComboBox|SpinBox|Dial|Tumbler|Label|Menu|MenuItem|MenuBar|TabBar|TabButton|ItemDelegate|SwitchDelegate|CheckDelegate|RadioDelegate|Dialog|Drawer)\s*\{)re");
  std::string found;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(ui)) {
    const auto& p = e.path();
    if (!e.is_regular_file() || p.extension() != ".qml") continue;
    if (p.parent_path().filename() == "qml" && p.parent_path().parent_path().filename() == "kit") continue;
    ++files;
    std::istringstream lines(slurp(p));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      const auto comment = line.find("//");
      const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
      std::smatch m;
      if (std::regex_search(code, m, control)) found += p.filename().string() + ":" + std::to_string(n) + ": " + m[1].str() + "\n";
    }
  }
  EXPECT_GT(files, 50u);
  EXPECT_TRUE(found.empty()) << "Qt Quick Controls drawn in the style's own look instead of a kit piece:\n" << found;
}

}  // namespace
