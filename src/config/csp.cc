#include "config/csp.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <tuple>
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
// returns the nonces in the order of the occurrences. A nonce (at most 20
// digits) is shorter than a marker, so the body is rewritten in place.
std::vector<CspNonce> fill_nonces(std::string& body, std::string_view marker,
                                  const std::function<uint64_t()>& random_u64) {
  static_assert(kScriptNoncePlaceholder.size() > 20 && kStyleNoncePlaceholder.size() > 20);
  std::vector<CspNonce> nonces;
  size_t pos = body.find(marker);
  if (pos == std::string::npos) return nonces;
  size_t written = pos;  // body[0, written) is final
  size_t copied = pos;   // body[copied, ...) is still to be kept
  while (pos != std::string::npos) {
    std::memmove(body.data() + written, body.data() + copied, pos - copied);
    written += pos - copied;
    CspNonce& n = nonces.emplace_back();
    n.size = static_cast<size_t>(std::to_chars(n.text, n.text + sizeof n.text, random_u64()).ptr - n.text);
    std::memcpy(body.data() + written, n.text, n.size);
    written += n.size;
    copied = pos + marker.size();
    pos = body.find(marker, copied);
  }
  std::memmove(body.data() + written, body.data() + copied, body.size() - copied);
  body.resize(written + body.size() - copied);
  return nonces;
}

// The first directive of that name is the one a browser enforces, so it is
// the one completed.
void complete_directive(std::vector<Directive>& policy, std::string_view name, const std::vector<CspNonce>& nonces,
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
  for (const CspNonce& n : nonces) {
    d->added += " 'nonce-";
    d->added += n.view();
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

// The policy written without completion, and where each kind's sources go:
// after its directive's text, or in a directive created at the end.
struct PolicyLayout {
  struct Kind {
    size_t end = std::string::npos;  // offset in `text` after the directive; npos when missing
    bool add_self = true;
  };
  std::string policy;  // the configured text the layout is of
  std::string text;    // the directives joined by "; "
  Kind script, style;
};

PolicyLayout::Kind layout_of(const std::vector<Directive>& directives, std::string_view name, const std::string& text_so_far,
                             size_t index, PolicyLayout::Kind found) {
  if (found.end == std::string::npos && directives[index].name == name) {
    found.end = text_so_far.size();
    found.add_self = !has_source(directives[index], "'self'");
  }
  return found;
}

const PolicyLayout& layout(std::string_view policy) {
  thread_local PolicyLayout last{std::string(1, '\0'), {}, {}, {}};  // matches no policy text
  if (last.policy != policy) {
    PolicyLayout next;
    next.policy.assign(policy);
    const std::vector<Directive> directives = parse_policy(next.policy);
    for (size_t i = 0; i < directives.size(); ++i) {
      if (!next.text.empty()) next.text += "; ";
      next.text += directives[i].written();
      next.script = layout_of(directives, "script-src", next.text, i, next.script);
      next.style = layout_of(directives, "style-src", next.text, i, next.style);
    }
    last = std::move(next);
  }
  return last;
}

size_t page_sources_size(std::span<const CspHashRef> page, CspSourceHash::Kind kind, bool& any) {
  size_t size = 0;
  for (const CspHashRef& h : page) {
    if (h.kind != kind) continue;
    any = true;
    size += 1 + h.source.size();
  }
  return size;
}

// The sources one kind adds, as complete_directive appends them.
struct Additions {
  bool present = false;  // the directive is completed
  bool add_self = false;
  const std::vector<CspNonce>* nonces = nullptr;
  std::string_view joined;
  std::span<const CspHashRef> page;
  CspSourceHash::Kind kind = CspSourceHash::kScript;
  size_t size = 0;

  void write(std::string& out) const {
    if (!present) return;
    if (add_self) out += " 'self'";
    for (const CspNonce& n : *nonces) {
      out += " 'nonce-";
      out += n.view();
      out += '\'';
    }
    out += joined;
    for (const CspHashRef& h : page) {
      if (h.kind != kind) continue;
      out += ' ';
      out += h.source;
    }
  }
};

Additions additions(const PolicyLayout::Kind& where, const std::vector<CspNonce>& nonces, std::string_view joined,
                    std::span<const CspHashRef> page, CspSourceHash::Kind kind) {
  bool page_has = false;
  const size_t page_size = page_sources_size(page, kind, page_has);
  Additions a;
  a.present = !nonces.empty() || !joined.empty() || page_has;
  if (!a.present) return a;
  a.add_self = where.end == std::string::npos || where.add_self;
  a.nonces = &nonces;
  a.joined = joined;
  a.page = page;
  a.kind = kind;
  a.size = (a.add_self ? 7 : 0) + joined.size() + page_size;
  for (const CspNonce& n : nonces) a.size += 9 + n.size;
  return a;
}

}  // namespace

PageNonces fill_page_nonces(std::string& body, const std::function<uint64_t()>& random_u64) {
  PageNonces nonces;
  nonces.script = fill_nonces(body, kScriptNoncePlaceholder, random_u64);
  nonces.style = fill_nonces(body, kStyleNoncePlaceholder, random_u64);
  return nonces;
}

std::string page_csp(std::string_view policy, const PageNonces& nonces, const PageHashSources& hashes) {
  const PolicyLayout& l = layout(policy);
  const Additions script = additions(l.script, nonces.script, hashes.script, hashes.page, CspSourceHash::kScript);
  const Additions style = additions(l.style, nonces.style, hashes.style, hashes.page, CspSourceHash::kStyle);

  std::string csp;
  csp.reserve(l.text.size() + script.size + style.size + 2 * (2 + 10));
  // The completed directives that exist, in the order of the text.
  const Additions* first = &script;
  const Additions* second = &style;
  size_t first_end = l.script.end, second_end = l.style.end;
  if (first_end > second_end) {
    std::swap(first, second);
    std::swap(first_end, second_end);
  }
  size_t copied = 0;
  for (auto [a, end] : {std::pair{first, first_end}, std::pair{second, second_end}}) {
    if (end == std::string::npos) continue;
    csp.append(l.text, copied, end - copied);
    a->write(csp);
    copied = end;
  }
  csp.append(l.text, copied, std::string::npos);
  // Missing directives are created at the end, script-src first.
  for (auto [a, where, name] : {std::tuple{&script, l.script.end, std::string_view("script-src")},
                                std::tuple{&style, l.style.end, std::string_view("style-src")}}) {
    if (where != std::string::npos || !a->present) continue;
    if (!csp.empty()) csp += "; ";
    csp += name;
    a->write(csp);
  }
  return csp;
}

CompletedPage complete_page_csp(std::string_view policy, std::string body, const PageHashSources& hashes,
                           const std::function<uint64_t()>& random_u64) {
  const PageNonces nonces = fill_page_nonces(body, random_u64);
  CompletedPage page;
  page.csp = page_csp(policy, nonces, hashes);
  page.body = std::move(body);
  return page;
}

CompletedPage complete_csp(std::string_view policy, std::string body, const std::vector<CspSourceHash>& hashes,
                           const std::function<uint64_t()>& random_u64) {
  std::vector<Directive> directives = parsed(policy);
  const std::vector<CspNonce> script_nonces = fill_nonces(body, kScriptNoncePlaceholder, random_u64);
  const std::vector<CspNonce> style_nonces = fill_nonces(body, kStyleNoncePlaceholder, random_u64);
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
