// The bounded list of a refusal's candidates.
#include "core/errors/refusal.hpp"

namespace movra {

std::vector<std::string> listed_candidates(std::vector<std::string> labels) {
  if (labels.size() <= kListedCandidates) return labels;
  // Counted before the resize drops the surplus: 20 labels give 4 here, and the result is 16
  // labels plus "<4 more>", 17 entries in all.
  const std::size_t more = labels.size() - kListedCandidates;
  labels.resize(kListedCandidates);
  labels.push_back("<" + std::to_string(more) + " more>");
  return labels;
}

std::string joined_candidates(const std::vector<std::string>& listed) {
  std::string out;
  for (const std::string& label : listed) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

}  // namespace movra
