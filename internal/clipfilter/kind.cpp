#include <re2/re2.h>

#include <algorithm>

#include "clipfilter/clipfilter.h"
#include "clipfilter/text.h"

namespace vintrel::clipfilter {

namespace {

const RE2 linkRe(R"(^https?://\S+$)");
const RE2 commandRe(R"(^(\$ |[a-z0-9_.-]+( [a-z0-9_.:-]+){0,3} (-{1,2}\w|/|~/|[A-Za-z]:\\)))");
const RE2 codeLineRe(
    R"((?m)^\s*((import|export|const|let|var|function|def|class|package|func|return|if|for|while|public|private|static|async|await|#include|#define|SELECT|INSERT|UPDATE|DELETE|CREATE)\b|</?[a-zA-Z][\w-]*[\s>/]))");
const RE2 filePathRe(R"(^(~?/[^\s/]+(/[^\s/]*)*|\.{1,2}/\S+|[A-Za-z]:\\\S*|\\\\\S+)$)");
const RE2 sentenceEndRe(R"([a-zA-Z]{2,}[.!?](\s|$))");

constexpr std::string_view kCodeChars = "{}[]()=;<>|&$`*\\_";
constexpr int kCodeScore = 3;

int countMatches(const RE2& re, std::string_view text, int most) {
  int n = 0;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (n < most && pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    n++;
    size_t end = (m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return n;
}

int codeScore(std::string_view t) {
  if (!hasSpace(t)) {
    if (RE2::PartialMatch(t, filePathRe) || t.find_first_of("(){};=<>|`$") != std::string_view::npos ||
        t.find("->") != std::string_view::npos || t.find("::") != std::string_view::npos)
      return kCodeScore;
    return 0;
  }
  int score = 0;
  if (RE2::PartialMatch(t, commandRe)) score += 3;
  if (RE2::PartialMatch(t, codeLineRe)) score += 3;
  int ending = 0, indented = 0, lines = 0;
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    lines++;
    if (line.starts_with("  ") || line.starts_with("\t")) indented++;
    size_t last = line.find_last_not_of(" \t\r");
    if (last != std::string_view::npos && std::string_view("{};)([,").find(line[last]) != std::string_view::npos)
      ending++;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  score += std::min(ending, 3);
  if (lines > 1 && indented >= 2) score += 1;
  size_t symbols = std::count_if(t.begin(), t.end(), [](char c) { return kCodeChars.find(c) != std::string_view::npos; });
  if (symbols * 100 >= t.size() * 6) score += 2;
  score -= countMatches(sentenceEndRe, t, 3);
  return score;
}

}  // namespace

std::string_view KindOf(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (RE2::FullMatch(t, linkRe)) return kLink;
  if (codeScore(t) >= kCodeScore) return kCode;
  return kText;
}

}  // namespace vintrel::clipfilter
