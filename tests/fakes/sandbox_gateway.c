// The sandbox gateway of the end-to-end tests against a real Docker daemon:
// the one program of the two test images, linked statically (C library
// only), run by the daemon as the container's entry point.
//
//   sandbox_gateway [--port N] [--log FILE]   serve (default port 18080, log
//                                             /var/lib/morvane-sandbox/requests.log,
//                                             the gateway's volume)
//   sandbox_gateway --self-test               check SHA-256, HMAC-SHA-256 and
//                                             the token check against known values
//
// It answers GET /readyz with 200, and POST /v1/sessions/ensure and
// /v1/sessions/message when the bearer token verifies: "v1.<claims>.<mac>",
// the MAC an HMAC-SHA-256 keyed with the text of SANDBOX_GATEWAY_HMAC_SECRET
// over "v1.<claims>", the claims exactly {"owner_id","session_id","entry_id",
// "profile" as in the body,"iat","exp"} with exp = iat + 600 and the clock
// inside that window. A bad token gets 401. The message answer echoes the
// turn: {"turn":N,"content":"echo: <content>","steps":[{"gateway":"image","turn":N}]}.
//
// Every request is appended to the log with one write, fields in hex:
//   request <unix seconds> <pid>
//   line <request line>
//   header <name> <value>      (each, in order)
//   body <bytes>
//   verdict <word>             ("none" for GET, "ok", or why the token failed)
//   status <answer status>
//   end
// and each start of the process appends "start <unix seconds> <pid>".
// Each connection carries one request ("Connection: close"). SIGTERM ends
// the program at once: as a container's first process it has no default
// action for it.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104).

typedef struct {
  uint32_t h[8];
  uint64_t length;  // bytes hashed so far
  unsigned char block[64];
  size_t used;
} Sha256;

static const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_block(Sha256* s, const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s->h[0] += a;
  s->h[1] += b;
  s->h[2] += c;
  s->h[3] += d;
  s->h[4] += e;
  s->h[5] += f;
  s->h[6] += g;
  s->h[7] += h;
}

static void sha256_init(Sha256* s) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, kInit, sizeof kInit);
  s->length = 0;
  s->used = 0;
}

static void sha256_update(Sha256* s, const void* data, size_t n) {
  const unsigned char* p = data;
  s->length += n;
  while (n > 0) {
    const size_t take = n < 64 - s->used ? n : 64 - s->used;
    memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    n -= take;
    if (s->used == 64) {
      sha256_block(s, s->block);
      s->used = 0;
    }
  }
}

static void sha256_final(Sha256* s, unsigned char out[32]) {
  const uint64_t bits = s->length * 8;
  const unsigned char one = 0x80, zero = 0;
  sha256_update(s, &one, 1);
  while (s->used != 56) sha256_update(s, &zero, 1);
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = (unsigned char)(bits >> (56 - 8 * i));
  sha256_update(s, len, 8);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = (unsigned char)(s->h[i] >> 24);
    out[4 * i + 1] = (unsigned char)(s->h[i] >> 16);
    out[4 * i + 2] = (unsigned char)(s->h[i] >> 8);
    out[4 * i + 3] = (unsigned char)s->h[i];
  }
}

static void sha256(const void* data, size_t n, unsigned char out[32]) {
  Sha256 s;
  sha256_init(&s);
  sha256_update(&s, data, n);
  sha256_final(&s, out);
}

static void hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len, unsigned char out[32]) {
  unsigned char block[64] = {0};
  if (key_len > 64) {
    sha256(key, key_len, block);
  } else {
    memcpy(block, key, key_len);
  }
  unsigned char pad[64], inner[32];
  Sha256 s;
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  sha256_init(&s);
  sha256_update(&s, pad, 64);
  sha256_update(&s, msg, msg_len);
  sha256_final(&s, inner);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  sha256_init(&s);
  sha256_update(&s, pad, 64);
  sha256_update(&s, inner, 32);
  sha256_final(&s, out);
}

// Encodings.

static const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// URL-safe base64 without padding; out holds at least 4 * n / 3 + 4 bytes.
static void base64url(const unsigned char* in, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < n ? (uint32_t)in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    out[o++] = kBase64Url[v >> 18 & 63];
    out[o++] = kBase64Url[v >> 12 & 63];
    if (i + 1 < n) out[o++] = kBase64Url[v >> 6 & 63];
    if (i + 2 < n) out[o++] = kBase64Url[v & 63];
  }
  out[o] = '\0';
}

// The bytes of an unpadded URL-safe base64 text, or -1 when it is not one.
static long unbase64url(const char* in, size_t n, unsigned char* out, size_t room) {
  if (n % 4 == 1) return -1;
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* at = memchr(kBase64Url, in[i], 64);
    if (at == NULL || in[i] == '\0') return -1;
    acc = acc << 6 | (uint32_t)(at - kBase64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o == room) return -1;
      out[o++] = (unsigned char)(acc >> bits);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return -1;  // leftover bits must be zero
  return (long)o;
}

static void hex_append(char** at, const char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *(*at)++ = kDigits[(unsigned char)bytes[i] >> 4];
    *(*at)++ = kDigits[(unsigned char)bytes[i] & 15];
  }
}

// The flat JSON objects the client sends.

typedef struct {
  const char* at;  // the value's text as sent, quotes and escapes included
  size_t len;
} Span;

// The end of the JSON string starting at p (at its quote), or NULL.
static const char* string_end(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\') {
      ++p;
    } else if (*p == '"') {
      return p + 1;
    } else if ((unsigned char)*p < 0x20) {
      return NULL;
    }
  }
  return NULL;
}

// The value of the member `key` of a flat object (strings, numbers and
// literals only, no white space), as sent. False when the text is not such
// an object or has no such member.
static int member(const char* text, size_t n, const char* key, Span* out) {
  const char* p = text;
  const char* end = text + n;
  if (p == end || *p++ != '{') return 0;
  int found = 0;
  while (p < end && *p != '}') {
    const char* key_end = *p == '"' ? string_end(p, end) : NULL;
    if (key_end == NULL || key_end >= end || *key_end != ':') return 0;
    const int match = (size_t)(key_end - p - 2) == strlen(key) && memcmp(p + 1, key, strlen(key)) == 0;
    const char* v = key_end + 1;
    const char* v_end = v;
    if (v < end && *v == '"') {
      v_end = string_end(v, end);
      if (v_end == NULL) return 0;
    } else {
      while (v_end < end && *v_end != ',' && *v_end != '}') ++v_end;
      if (v_end == v) return 0;
    }
    if (match) {
      out->at = v;
      out->len = (size_t)(v_end - v);
      found = 1;
    }
    p = v_end;
    if (p < end && *p == ',') ++p;
  }
  return found && p + 1 == end;
}

static int parse_u64(const char* p, size_t n, uint64_t* out) {
  if (n == 0 || n > 19 || (n > 1 && p[0] == '0')) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (uint64_t)(p[i] - '0');
  }
  *out = v;
  return 1;
}

// The session token.

// "ok", or the reason the token of this request does not verify.
static const char* check_token(const char* authorization, const char* body, size_t body_len, const char* secret,
                               time_t now) {
  if (secret == NULL || strlen(secret) != 64) return "no_secret";
  if (authorization == NULL || strncmp(authorization, "Bearer ", 7) != 0) return "no_bearer";
  const char* token = authorization + 7;
  const char* dot1 = strchr(token, '.');
  const char* dot2 = dot1 ? strchr(dot1 + 1, '.') : NULL;
  if (dot1 == NULL || dot2 == NULL || strchr(dot2 + 1, '.') != NULL) return "not_three_parts";
  if (dot1 - token != 2 || memcmp(token, "v1", 2) != 0) return "not_v1";
  unsigned char mac[32];
  hmac_sha256(secret, 64, token, (size_t)(dot2 - token), mac);
  char want[48];
  base64url(mac, 32, want);
  const char* sent = dot2 + 1;
  if (strlen(sent) != 43) return "bad_mac";
  unsigned diff = 0;
  for (int i = 0; i < 43; ++i) diff |= (unsigned char)(sent[i] ^ want[i]);
  if (diff != 0) return "bad_mac";

  unsigned char claims[1024];
  const long n = unbase64url(dot1 + 1, (size_t)(dot2 - dot1 - 1), claims, sizeof claims);
  if (n < 0) return "bad_claims_encoding";
  Span ids[4];
  static const char* kIds[4] = {"owner_id", "session_id", "entry_id", "profile"};
  for (int i = 0; i < 4; ++i) {
    if (!member(body, body_len, kIds[i], &ids[i]) || ids[i].at[0] != '"') return "body_without_ids";
  }
  // The claims text must be exactly this, member by member and in this order.
  char expect[1024];
  int len = snprintf(expect, sizeof expect, "{\"owner_id\":%.*s,\"session_id\":%.*s,\"entry_id\":%.*s,\"profile\":%.*s,",
                     (int)ids[0].len, ids[0].at, (int)ids[1].len, ids[1].at, (int)ids[2].len, ids[2].at,
                     (int)ids[3].len, ids[3].at);
  if (len < 0 || (size_t)len >= sizeof expect || n < len || memcmp(claims, expect, (size_t)len) != 0) {
    return "claims_differ";
  }
  Span iat, exp;
  if (!member((const char*)claims, (size_t)n, "iat", &iat) || !member((const char*)claims, (size_t)n, "exp", &exp)) {
    return "claims_without_times";
  }
  char tail[64];
  snprintf(tail, sizeof tail, "\"iat\":%.*s,\"exp\":%.*s}", (int)iat.len, iat.at, (int)exp.len, exp.at);
  if ((size_t)n - (size_t)len != strlen(tail) || memcmp(claims + len, tail, strlen(tail)) != 0) {
    return "claims_differ";
  }
  uint64_t issued, expires;
  if (!parse_u64(iat.at, iat.len, &issued) || !parse_u64(exp.at, exp.len, &expires)) return "bad_times";
  if (expires != issued + 600) return "exp_not_iat_plus_600";
  if ((uint64_t)now + 60 < issued || (uint64_t)now >= expires) return "outside_its_window";
  return "ok";
}

// Serving.

static void on_term(int sig) {
  (void)sig;
  _exit(0);
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

static void append_log(const char* path, const char* record, size_t n) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, record, n);
  close(fd);
}

enum { kHeadMax = 16384, kBodyMax = 65536 };

typedef struct {
  char head[kHeadMax + 1];
  size_t head_len;
  char* body;
  size_t body_len;
} Request;

// The value of a header of the head (names compared without case), or NULL.
static const char* header(const Request* r, const char* name, char* out, size_t room) {
  const char* line = strstr(r->head, "\r\n");
  while (line != NULL && line[2] != '\r') {
    line += 2;
    const char* colon = strchr(line, ':');
    const char* eol = strstr(line, "\r\n");
    if (colon != NULL && colon < eol && (size_t)(colon - line) == strlen(name) &&
        strncasecmp(line, name, strlen(name)) == 0) {
      const char* v = colon + 1;
      while (*v == ' ') ++v;
      const size_t n = (size_t)(eol - v) < room - 1 ? (size_t)(eol - v) : room - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return out;
    }
    line = eol;
  }
  return NULL;
}

static void answer(int fd, int status, const char* body, size_t n) {
  const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : status == 404 ? "Not Found" : "Bad Request";
  char head[256];
  const int len = snprintf(head, sizeof head,
                           "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                           "Connection: close\r\n\r\n",
                           status, reason, n);
  write_all(fd, head, (size_t)len);
  write_all(fd, body, n);
}

// Reads one request: its head, then a body of Content-Length bytes. False
// when the peer ends early or sends more than the limits.
static int read_request(int fd, Request* r) {
  r->head_len = 0;
  char* head_end = NULL;
  static char buf[kHeadMax + kBodyMax];
  size_t got = 0;
  while (head_end == NULL) {
    if (got == kHeadMax) return 0;
    const ssize_t n = read(fd, buf + got, kHeadMax - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    got += (size_t)n;
    buf[got] = '\0';
    head_end = memmem(buf, got, "\r\n\r\n", 4);
  }
  r->head_len = (size_t)(head_end - buf) + 4;
  memcpy(r->head, buf, r->head_len);
  r->head[r->head_len] = '\0';
  char value[64];
  size_t want = 0;
  if (header(r, "Content-Length", value, sizeof value) != NULL) want = strtoul(value, NULL, 10);
  if (want > kBodyMax) return 0;
  if (header(r, "Expect", value, sizeof value) != NULL && strcasecmp(value, "100-continue") == 0) {
    write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
  }
  size_t have = got - r->head_len;
  memmove(buf, buf + r->head_len, have);
  while (have < want) {
    const ssize_t n = read(fd, buf + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    have += (size_t)n;
  }
  r->body = buf;
  r->body_len = want;
  return 1;
}

static void serve(int fd, const char* log_path, const char* secret) {
  static Request r;
  if (!read_request(fd, &r)) return;
  const char* line_end = strstr(r.head, "\r\n");
  const size_t line_len = (size_t)(line_end - r.head);
  const char* verdict = "none";
  int status = 404;
  static char reply[2 * kBodyMax];
  size_t reply_len = 0;
  char auth[4096];
  const char* authorization = header(&r, "Authorization", auth, sizeof auth);
  int ensure = 0;
  if (line_len == strlen("GET /readyz HTTP/1.1") && strncmp(r.head, "GET /readyz HTTP/1.", 19) == 0) {
    status = 200;
    reply_len = (size_t)snprintf(reply, sizeof reply, "{\"ready\":true}");
  } else if ((ensure = strncmp(r.head, "POST /v1/sessions/ensure HTTP/1.", 32) == 0) ||
             strncmp(r.head, "POST /v1/sessions/message HTTP/1.", 33) == 0) {
    verdict = check_token(authorization, r.body, r.body_len, secret, time(NULL));
    if (strcmp(verdict, "ok") != 0) {
      status = 401;
      reply_len = (size_t)snprintf(reply, sizeof reply, "{\"error\":\"%s\"}", verdict);
    } else if (ensure) {
      status = 200;
      reply_len = (size_t)snprintf(reply, sizeof reply, "{\"ok\":true}");
    } else {
      Span turn, content;
      if (member(r.body, r.body_len, "turn", &turn) && member(r.body, r.body_len, "content", &content) &&
          content.at[0] == '"') {
        status = 200;
        reply_len = (size_t)snprintf(reply, sizeof reply,
                                     "{\"turn\":%.*s,\"content\":\"echo: %.*s,\"steps\":[{\"gateway\":\"image\","
                                     "\"turn\":%.*s}]}",
                                     (int)turn.len, turn.at, (int)content.len - 1, content.at + 1, (int)turn.len,
                                     turn.at);
      } else {
        status = 400;
        reply_len = (size_t)snprintf(reply, sizeof reply, "{\"error\":\"body\"}");
      }
    }
  } else {
    reply_len = (size_t)snprintf(reply, sizeof reply, "{\"error\":\"not found\"}");
  }
  answer(fd, status, reply, reply_len);

  static char rec[2 * (kHeadMax + kBodyMax) + 1024];
  char* at = rec;
  at += sprintf(at, "request %lld %d\nline ", (long long)time(NULL), (int)getpid());
  hex_append(&at, r.head, line_len);
  for (const char* h = line_end + 2; h[0] != '\r';) {
    const char* colon = strchr(h, ':');
    const char* eol = strstr(h, "\r\n");
    if (colon == NULL || colon > eol) break;
    const char* v = colon + 1;
    while (*v == ' ') ++v;
    at += sprintf(at, "\nheader ");
    hex_append(&at, h, (size_t)(colon - h));
    *at++ = ' ';
    hex_append(&at, v, (size_t)(eol - v));
    h = eol + 2;
  }
  at += sprintf(at, "\nbody ");
  hex_append(&at, r.body, r.body_len);
  at += sprintf(at, "\nverdict %s\nstatus %d\nend\n", verdict, status);
  append_log(log_path, rec, (size_t)(at - rec));
}

// The self-test.

static int expect_hex(const char* what, const unsigned char* got, const char* want) {
  char text[65];
  char* at = text;
  hex_append(&at, (const char*)got, 32);
  *at = '\0';
  if (strcmp(text, want) == 0) return 0;
  fprintf(stderr, "FAIL %s: %s, want %s\n", what, text, want);
  return 1;
}

static int self_test(void) {
  int failed = 0;
  unsigned char out[32];
  sha256("", 0, out);
  failed += expect_hex("sha256 empty", out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  sha256("abc", 3, out);
  failed += expect_hex("sha256 abc", out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const char* two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  sha256(two_blocks, strlen(two_blocks), out);
  failed += expect_hex("sha256 448 bits", out, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 s;
  sha256_init(&s);
  for (int i = 0; i < 1000000; i += 1000) {
    char a[1000];
    memset(a, 'a', sizeof a);
    sha256_update(&s, a, sizeof a);
  }
  sha256_final(&s, out);
  failed += expect_hex("sha256 million a", out, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // RFC 4231 cases 1, 2 and 6 (a key longer than the block is hashed first).
  unsigned char key[131];
  memset(key, 0x0b, 20);
  hmac_sha256(key, 20, "Hi There", 8, out);
  failed += expect_hex("hmac case 1", out, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  hmac_sha256("Jefe", 4, "what do ya want for nothing?", 28, out);
  failed += expect_hex("hmac case 2", out, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  memset(key, 0xaa, sizeof key);
  const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
  hmac_sha256(key, sizeof key, big, strlen(big), out);
  failed += expect_hex("hmac case 6", out, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  char b64[64];
  base64url((const unsigned char*)"\xfb\xff\xfe", 3, b64);
  if (strcmp(b64, "-__-") != 0) failed += fprintf(stderr, "FAIL base64url: %s\n", b64) > 0;
  unsigned char raw[8];
  if (unbase64url("YWI", 3, raw, sizeof raw) != 2 || memcmp(raw, "ab", 2) != 0 ||
      unbase64url("YWJ", 3, raw, sizeof raw) != -1 || unbase64url("YW=", 3, raw, sizeof raw) != -1) {
    failed += fprintf(stderr, "FAIL unbase64url\n") > 0;
  }

  // A token made with another HMAC-SHA-256 (the claims of iat 1700000000),
  // keyed with a 64-character secret: it verifies, and every change fails.
  const char* secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const char* body =
      "{\"entry_id\":\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\",\"owner_id\":\"owner-1\",\"profile\":\"default\","
      "\"session_id\":\"ssssssssssssssssssssssssssssssss\",\"version\":\"session.v1\"}";
  const char* good =
      "Bearer v1.eyJvd25lcl9pZCI6Im93bmVyLTEiLCJzZXNzaW9uX2lkIjoic3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3"
      "MiLCJlbnRyeV9pZCI6ImVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlIiwicHJvZmlsZSI6ImRlZmF1bHQiLCJpYXQiOj"
      "E3MDAwMDAwMDAsImV4cCI6MTcwMDAwMDYwMH0.ye7Zs9HRO87HQP1mL_xOGNoT9w2v_4AC3PUq8Mf2aIo";
  struct {
    const char* auth;
    const char* body;
    time_t now;
    const char* want;
  } cases[] = {
      {good, body, 1700000000, "ok"},
      {good, body, 1700000599, "ok"},
      {good, body, 1700000600, "outside_its_window"},
      {good, body, 1699999000, "outside_its_window"},
      {good + 1, body, 1700000000, "no_bearer"},
      {"Bearer v1.e30", body, 1700000000, "not_three_parts"},
      {good, "{\"owner_id\":\"owner-2\",\"session_id\":\"s\",\"entry_id\":\"e\",\"profile\":\"p\"}", 1700000000,
       "claims_differ"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* got = check_token(cases[i].auth, cases[i].body, strlen(cases[i].body), secret, cases[i].now);
    if (strcmp(got, cases[i].want) != 0) failed += fprintf(stderr, "FAIL token case %zu: %s\n", i, got) > 0;
  }
  char tampered[1024];
  snprintf(tampered, sizeof tampered, "%s", good);
  tampered[strlen(tampered) - 1] ^= 1;
  if (strcmp(check_token(tampered, body, strlen(body), secret, 1700000000), "bad_mac") != 0) {
    failed += fprintf(stderr, "FAIL a changed MAC verifies\n") > 0;
  }
  if (strcmp(check_token(good, body, strlen(body), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefe",
                         1700000000),
             "bad_mac") != 0) {
    failed += fprintf(stderr, "FAIL another secret verifies\n") > 0;
  }
  printf("%s\n", failed ? "self-test failed" : "self-test passed");
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  int port = 18080;
  const char* log_path = "/var/lib/morvane-sandbox/requests.log";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--self-test") == 0) return self_test();
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = atoi(argv[++i]);
    if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) log_path = argv[++i];
  }
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGPIPE, SIG_IGN);
  const char* secret = getenv("SANDBOX_GATEWAY_HMAC_SECRET");

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (s < 0 || bind(s, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(s, 64) != 0) {
    perror("sandbox gateway: listen");
    return 1;
  }
  char start[64];
  const int n = snprintf(start, sizeof start, "start %lld %d\n", (long long)time(NULL), (int)getpid());
  append_log(log_path, start, (size_t)n);
  for (;;) {
    const int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A peer that stops sending holds the gateway for ten seconds at most.
    struct timeval limit = {10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(c, log_path, secret);
    shutdown(c, SHUT_WR);
    close(c);
  }
}
