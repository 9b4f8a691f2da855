#include "steps/dispatch.h"

#include "steps/mac_steps.h"
#include "steps/records.h"

namespace steps {

std::vector<std::string> cleanup_ids(std::string_view arg) {
  std::vector<std::string> ids;
  const auto first = arg.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && arg[first] == '[') {
    const auto list = facts::parse_json(arg);
    if (!list || !list->is_array()) return {};
    for (const auto& item : *list) {
      if (!item.is_string()) return {};
      ids.push_back(item.get<std::string>());
    }
    return ids;
  }
  for (;;) {
    const auto bar = arg.find('|');
    ids.emplace_back(arg.substr(0, bar));
    if (bar == std::string_view::npos) return ids;
    arg.remove_prefix(bar + 1);
  }
}

facts::Json run(const std::string& step, const std::string& arg, bool plan) {
  if (step == "clean") {
    // The ids are read as the Windows step would take them; a Mac has no
    // cleanup to run them through.
    (void)cleanup_ids(arg);
    return answer("clean", false, "The cleanup is for Windows for now.");
  }
  return mac_steps::run(step, arg, plan);
}

}  // namespace steps
