#include "platform/otel/env_list.h"

#include "platform/text/text.h"

namespace oskel::otel {

std::vector<EnvListEntry> SplitEnvList(std::string_view list, std::string_view blanks) {
  std::vector<EnvListEntry> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = text::Trim(list.substr(0, comma), blanks);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    EnvListEntry e{entry, entry.substr(0, eq), {}, std::nullopt};
    e.key = text::Trim(e.name, blanks);
    if (eq != std::string_view::npos) e.value = text::Trim(entry.substr(eq + 1), blanks);
    out.push_back(e);
  }
  return out;
}

}  // namespace oskel::otel
