#include "config/csp.h"

#include <utility>

namespace config {
namespace {

// One directive as it will be written: "name source source", and the
// sources the completion appends, each with a leading space.
struct Directive {
  std::string_view name;
  std::string_view text;   // the configured text when already single-spaced
  std::string normalized;  // otherwise its tokens joined by single spaces
  std::string added;

  std::string_view written() const { return normalized.empty() ? text : std::string_view(normalized); }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// True when the trimmed text's tokens are already separated by single spaces.
bool single_spaced(std::string_view text) {
  bool after_space = false;
  for (char c : text) {
    if (!is_space(c)) {
      after_space = false;
    } else if (c != ' ' || after_space) {
      return false;
    } else {
      after_space = true;
    }
  }
  return true;
}

// The next white-space separated token of `text` from `pos`; empty at the end.
std::string_view next_token(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const size_t start = pos;
  while (pos < text.size() && !is_space(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// Splits at ";"; a directive that is only white space is dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  out.reserve(16);
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view text = trim(policy.substr(start, end - start));
    start = end + 1;
    if (text.empty()) continue;
    Directive d;
    size_t pos = 0;
    d.name = next_token(text, pos);
    if (single_spaced(text)) {
      d.text = text;
    } else {
      d.normalized = d.name;
      for (std::string_view t = next_token(text, pos); !t.empty(); t = next_token(text, pos)) {
        d.normalized += ' ';
        d.normalized += t;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

bool has_source(const Directive& d, std::string_view source) {
  const std::string_view text = d.written();
  size_t pos = d.name.size();
  for (std::string_view t = next_token(text, pos); !t.empty(); t = next_token(text, pos)) {
    if (t == source) return true;
  }
  return false;
}

// Replaces every occurrence of `marker` in `body` with a fresh nonce and
// returns the nonces in the order of the occurrences.
std::vector<std::string> fill_nonces(std::string& body, std::string_view marker,
                                     const std::function<uint64_t()>& random_u64) {
  std::vector<std::string> nonces;
  size_t pos = body.find(marker);
  if (pos == std::string::npos) return nonces;
  std::string out;
  out.reserve(body.size());
  size_t copied = 0;
  while (pos != std::string::npos) {
    out.append(body, copied, pos - copied);
    nonces.push_back(std::to_string(random_u64()));
    out.append(nonces.back());
    copied = pos + marker.size();
    pos = body.find(marker, copied);
  }
  out.append(body, copied, std::string::npos);
  body = std::move(out);
  return nonces;
}

// The first directive of that name is the one a browser enforces, so it is
// the one completed.
void complete_directive(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
                        const std::vector<CspSourceHash>& hashes, CspSourceHash::Kind kind) {
  bool has_hash = false;
  for (const CspSourceHash& h : hashes) has_hash = has_hash || h.kind == kind;
  if (nonces.empty() && !has_hash) return;

  Directive* d = nullptr;
  for (Directive& existing : policy) {
    if (existing.name == name) {
      d = &existing;
      break;
    }
  }
  if (d == nullptr) {
    policy.push_back(Directive{name, name, {}, {}});
    d = &policy.back();
  }
  if (!has_source(*d, "'self'")) d->added += " 'self'";
  for (const std::string& n : nonces) {
    d->added += " 'nonce-";
    d->added += n;
    d->added += '\'';
  }
  for (const CspSourceHash& h : hashes) {
    if (h.kind != kind) continue;
    d->added += ' ';
    d->added += h.source;
  }
}

// The directives of the policy served last on this thread, parsed from a
// copy of its text that the views point into. Pages are served with one
// policy, so each serving starts from a copy of the parse, not a parse.
struct ParsedPolicy {
  std::string text;
  std::vector<Directive> directives;
};

const std::vector<Directive>& parsed(std::string_view policy) {
  thread_local ParsedPolicy last{std::string(1, '\0'), {}};  // matches no policy text
  if (last.text != policy) {
    last.text.assign(policy);
    last.directives = parse_policy(last.text);
  }
  return last.directives;
}

}  // namespace

CompletedPage complete_csp(std::string_view policy, std::string body, const std::vector<CspSourceHash>& hashes,
                           const std::function<uint64_t()>& random_u64) {
  std::vector<Directive> directives = parsed(policy);
  const std::vector<std::string> script_nonces = fill_nonces(body, kScriptNoncePlaceholder, random_u64);
  const std::vector<std::string> style_nonces = fill_nonces(body, kStyleNoncePlaceholder, random_u64);
  complete_directive(directives, "script-src", script_nonces, hashes, CspSourceHash::kScript);
  complete_directive(directives, "style-src", style_nonces, hashes, CspSourceHash::kStyle);

  CompletedPage page;
  page.body = std::move(body);
  size_t size = 0;
  for (const Directive& d : directives) size += d.written().size() + d.added.size() + 2;
  page.csp.reserve(size);
  for (const Directive& d : directives) {
    if (!page.csp.empty()) page.csp += "; ";
    page.csp += d.written();
    page.csp += d.added;
  }
  return page;
}

}  // namespace config
