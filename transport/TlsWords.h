// TlsWords: what the transport says when it does not trust a server, in
// words a user can act on, with the fix. Both backends say the same, naming
// the setting to change by its Options field (tlsCaFile, tlsServerName); a
// host whose users set them under other names (roomcs: --tls-ca,
// --tls-name) puts its own names in.
//
// Thread-safety: plain functions.
#ifndef DIDIROVU_TRANSPORT_TLSWORDS_H_
#define DIDIROVU_TRANSPORT_TLSWORDS_H_

#include <string>
#include <utility>

namespace tls_words {

// Not signed by a CA the client trusts: the CA file (and the system store
// when it is on), or the system store alone.
inline std::string NotSigned(const std::string& caFile, bool systemStore) {
  if (caFile.empty()) {
    return "the server's certificate is not signed by a CA in the system store: set tlsCaFile "
           "to the CA that signed it";
  }
  return "the server's certificate is not signed by the CA in tlsCaFile " + caFile +
         (systemStore ? " nor by one in the system store" : "") +
         ": set tlsCaFile to the CA that signed it";
}

inline std::string SelfSigned(const std::string& caFile) {
  return "the server's certificate is self-signed, not signed by the CA in tlsCaFile " +
         (caFile.empty() ? std::string("(none given)") : caFile) +
         ": give the server a certificate that CA signed, or set tlsCaFile to the server's own "
         "certificate";
}

// `which` names the certificate ("the server's certificate", "the CA
// certificate NAME"); `when` is its date, or empty.
inline std::string Expired(const std::string& which, const std::string& when) {
  return which + " has expired" + (when.empty() ? "" : " (on " + when + ")") +
         ": the server needs a new one (or this machine's clock is wrong)";
}

inline std::string NotYetValid(const std::string& which, const std::string& when) {
  return which + " is not valid yet" + (when.empty() ? "" : " (from " + when + ")") +
         ": check this machine's clock and the server's";
}

// `names`: what the certificate is issued to (its subjectAltName entries,
// joined by " or "; empty when unknown); `asked`: the name checked.
inline std::string WrongName(const std::string& names, const std::string& asked) {
  if (names.empty()) {
    return "the certificate is not issued to " + asked +
           ": set tlsServerName to a name it is issued to";
  }
  const std::string first = names.substr(0, names.find(" or "));
  return "the certificate is for " + names + ", not " + asked + ": set tlsServerName to " + first;
}

// A host's own names for the settings (`caFlag`, `nameFlag`: roomcs's
// --tls-ca and --tls-name) put into `text`.
inline std::string WithHostNames(std::string text, const std::string& caFlag,
                                 const std::string& nameFlag) {
  const std::pair<std::string, std::string> names[] = {{"set tlsCaFile to", "pass " + caFlag},
                                                       {"set tlsServerName to", "pass " + nameFlag},
                                                       {"tlsCaFile", caFlag},
                                                       {"tlsServerName", nameFlag}};
  for (const auto& name : names) {
    for (size_t at = text.find(name.first); at != std::string::npos;
         at = text.find(name.first, at + name.second.size())) {
      text.replace(at, name.first.size(), name.second);
    }
  }
  return text;
}

}  // namespace tls_words

#endif  // DIDIROVU_TRANSPORT_TLSWORDS_H_
