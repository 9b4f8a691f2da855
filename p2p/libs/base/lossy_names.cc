#include "base/lossy_names.h"

#include <algorithm>
#include <map>

#include "support/utf8.h"

namespace qiv_p2p_base::lossy_names {

Names resolve(std::vector<std::string> raws) {
  std::sort(raws.begin(), raws.end());
  Names out;
  // Names that are all text already can't meet one another: each keeps
  // itself, and a folder of many files costs no lookup table.
  if (std::all_of(raws.begin(), raws.end(),
                  [](const std::string& raw) { return support::is_utf8(raw); })) {
    out.kept.reserve(raws.size());
    for (auto& raw : raws) {
      std::string text = raw;
      out.kept.push_back({std::move(raw), std::move(text)});
    }
    return out;
  }
  // Text -> the raw name that keeps it.
  std::map<std::string, std::string_view> keeper;
  for (const auto& raw : raws) {
    std::string text = support::utf8_lossy(raw);
    auto [it, fresh] = keeper.try_emplace(std::move(text), raw);
    if (!fresh && raw == it->first) it->second = raw;
  }
  for (const auto& raw : raws) {
    std::string text = support::utf8_lossy(raw);
    if (keeper.at(text) == raw) {
      out.kept.push_back({raw, std::move(text)});
    } else {
      out.lost.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace qiv_p2p_base::lossy_names
