/*
 * Checks a visitor's HTTP Basic credentials against a salted digest and builds the answers for
 * visitors who are turned away. digestPassword makes the stored form; basicAuthorized extracts the
 * credentials from the request headers and lets passwordMatches digest them again under the stored
 * salt. Both sides go through saltedSha256, so a change to its input order or hash would make
 * every digest kept earlier stop matching. The functions share no state, and doubtful input ends
 * in a refusal.
 */
#include "embeddedagent/basic_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"

namespace ravesk::embeddedagent {

namespace {

// SHA-256 of `salt` followed by `credential`; empty when the digest could not be made.
std::string saltedSha256(std::string_view salt, std::string_view credential) {
  // Starts at the largest size OpenSSL may write and is cut to the reported size, 32 bytes for
  // SHA-256. The chain below stops at the first failure, and EVP_MD_CTX_free accepts null, so one
  // cleanup serves every outcome.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, salt.data(), salt.size()) == 1 &&
                  EVP_DigestUpdate(md, credential.data(), credential.size()) == 1 &&
                  EVP_DigestFinal_ex(md, reinterpret_cast<unsigned char*>(out.data()), &size) == 1;
  EVP_MD_CTX_free(md);
  out.resize(ok ? size : 0);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<PasswordDigest> digestPassword(std::string_view credential) {
  PasswordDigest d;
  d.salt.resize(PasswordDigest::kSaltBytes);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(d.salt.data()), static_cast<int>(d.salt.size())) != 1)
    return fail("no random bytes for a password's salt");
  d.sha256 = saltedSha256(d.salt, credential);
  if (d.sha256.empty()) return fail("could not digest a password");
  return d;
}

bool passwordMatches(const PasswordDigest& digest, std::string_view credential) {
  const auto given = saltedSha256(digest.salt, credential);
  // The empty test matters: a failed digest is empty and would otherwise equal the empty sha256 of
  // a default PasswordDigest. The sizes must agree before CRYPTO_memcmp, which reads given.size()
  // bytes from both.
  return !given.empty() && given.size() == digest.sha256.size() &&
         CRYPTO_memcmp(given.data(), digest.sha256.data(), given.size()) == 0;
}

bool basicAuthorized(const protocol::HeaderMap& headers, const PasswordDigest& digest) {
  const std::vector<std::string>* values = nullptr;
  // Does not stop at the first match, because the map may hold both "Authorization" and
  // "authorization" as separate names.
  for (const auto& [name, v] : headers) {
    if (!ascii::iequals(name, "Authorization")) continue;
    if (values != nullptr) return false;  // two spellings of the header: ambiguous
    values = &v;
  }
  if (values == nullptr || values->size() != 1) return false;
  const auto value = trimBlanks(values->front());
  constexpr std::string_view kScheme = "basic ";
  // The blank belongs to the scheme, so "Basicabc" is rejected, and so is "Basic " once trimmed to
  // five characters.
  if (value.size() <= kScheme.size() || !ascii::iequals(value.substr(0, kScheme.size()), kScheme))
    return false;
  // Extra blanks after the scheme are tolerated: "Basic   dTpw" leaves "dTpw", which decodes to
  // "u:p".
  const auto token = trimBlanks(value.substr(kScheme.size()));
  auto given = base64::decode(token);
  if (!given) return false;
  // The decoded text is digested whole, never split at a colon, so a password may itself contain
  // colons.
  return passwordMatches(digest, *given);
}

protocol::HTTPResponse unauthorizedAnswer(const std::string& requestID, std::string_view host) {
  // The realm is a quoted string: the host's quotes and backslashes are escaped, and control
  // characters (never in a host the service routes) are left out.
  std::string realm;
  for (const char c : host) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') realm.push_back('\\');
    realm.push_back(c);
  }
  protocol::HTTPResponse r;
  r.RequestID = requestID;
  r.Status = 401;
  r.Headers = {{"WWW-Authenticate", {"Basic realm=\"" + realm + "\", charset=\"UTF-8\""}},
               {"Content-Type", {"text/plain; charset=utf-8"}},
               {"X-Content-Type-Options", {"nosniff"}},
               {"Cache-Control", {"no-store"}}};
  r.Body = "401 unauthorized: this tunnel needs a user name and password\n";
  return r;
}

protocol::HTTPResponse passwordUnknownAnswer(const std::string& requestID) {
  protocol::HTTPResponse r;
  r.RequestID = requestID;
  r.Status = 503;
  // Carries no WWW-Authenticate challenge, since asking for a password would not help while none
  // can be checked.
  r.Headers = {{"Content-Type", {"text/plain; charset=utf-8"}}, {"Cache-Control", {"no-store"}}};
  r.Body = "503 Service Unavailable: the agent could not read this tunnel's password\n";
  return r;
}

}  // namespace ravesk::embeddedagent
