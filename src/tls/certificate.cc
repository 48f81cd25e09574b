/*
 * Makes self-signed server certificates, reads certificates into plain fields, and judges whether
 * a pair is usable or due for renewal. MakeSelfSigned and NeedsRenewal both take their names from
 * dnsNamesFor and ipsOf, and Inspect reads them back in the same text form and order. That
 * agreement must hold, or a fresh certificate would look outdated at once. OpenSSL objects are
 * held by owning pointers, so an early return frees them.
 */
#include "tls/certificate.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace pelrin::tls {
namespace {

// The free function is part of the type, so the deleter takes no room in the pointer. It must
// return void, which is why Bio uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Names_ = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
Bio memoryOf(std::string_view text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The data pointer leads into the BIO's own buffer; the returned string is a copy that survives
// the BIO.
std::string drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// OpenSSL skips other text and other PEM blocks up to the first certificate, so later ones of a
// chain are not looked at. Null means none could be read.
X509Ptr readCert(std::string_view pem) {
    Bio b = memoryOf(pem);
    return X509Ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key readKey(std::string_view pem) {
    Bio b = memoryOf(pem);
    // An empty pass phrase callback: an encrypted key is refused, never prompted for.
    auto noPass = [](char*, int, int, void*) { return 0; };
    return Key(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, noPass, nullptr) : nullptr);
}

base::Time timeOf(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test is needed because ASN1_TIME_to_tm takes a null pointer to mean the current
    // time. A missing or unreadable time gives a default Time instead.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    // tm counts years from 1900 and months from 0, hence the two corrections.
    return base::Time::fromUnix(base::unixFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                                    tm.tm_min, tm.tm_sec));
}

// Sets a certificate time without time_t: the box's OpenSSL keeps a 32-bit
// time_t while the agent is built with a 64-bit one, so OpenSSL's time_t
// calls would read garbage there. The text form has no such width.
bool setTime(ASN1_TIME* t, int64_t unixSeconds) {
    std::string digits;
    for (char c : base::formatRFC3339(base::Time::fromUnix(unixSeconds)))
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 14) return false;
    // "2031-02-03T04:05:06Z" becomes "20310203040506" and then "20310203040506Z". The cut at 14
    // digits keeps year to second. The X509 variant of the call stores years up to 2049 in the
    // short UTCTime form that certificates require.
    return ASN1_TIME_set_string_X509(t, (digits.substr(0, 14) + "Z").c_str()) == 1;
}

// The certificate is both issuer and subject in the context, as it signs itself. The "hash" value
// is computed from the subject's public key, so that key must be set before this is called.
// X509_add_ext stores a copy, and ext frees the original.
bool addExt(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool isIP(const std::string& a) {
    unsigned char buf[16];
    return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// The box's addresses as a certificate shows them: IP literals only, in
// their canonical text, sorted, each once.
std::vector<std::string> ipsOf(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        unsigned char buf[16];
        char text[INET6_ADDRSTRLEN] = {};
        // Parsing and printing again unifies spellings: an IPv6 address in upper case or with its
        // zeros written out comes out lower-case and shortened. Host names and other text are
        // dropped.
        if (inet_pton(AF_INET, a.c_str(), buf) == 1) inet_ntop(AF_INET, buf, text, sizeof text);
        else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) inet_ntop(AF_INET6, buf, text, sizeof text);
        else continue;
        out.emplace_back(text);
    }
    // std::unique removes only neighbours, so sorting comes first. The order is that of text, not
    // of numbers: an address ending in .10 sorts before one ending in .2. Inspect sorts the same
    // way.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string keyKindOf(EVP_PKEY* k) {
    switch (EVP_PKEY_get_base_id(k)) {
        case EVP_PKEY_EC: {
            char group[64] = {};
            size_t len = 0;
            EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
            std::string g(group, len);
            // The same curve may be reported under its OpenSSL name or its NIST name, so both are
            // matched.
            if (g == "prime256v1" || g == "P-256") return "ECDSA P-256";
            if (g == "secp384r1" || g == "P-384") return "ECDSA P-384";
            if (g == "secp521r1" || g == "P-521") return "ECDSA P-521";
            return fmt::format("ECDSA {} ({} bits)", g, EVP_PKEY_get_bits(k));
        }
        case EVP_PKEY_RSA: return fmt::format("RSA {}", EVP_PKEY_get_bits(k));
        case EVP_PKEY_ED25519: return "Ed25519";
        case EVP_PKEY_ED448: return "Ed448";
        default: return fmt::format("{} bits", EVP_PKEY_get_bits(k));
    }
}

// At least the strength of P-256 or RSA 2048.
bool strongEnough(EVP_PKEY* k) {
    // Elliptic curves pass by size alone, whatever the curve. The two Edwards types pass without a
    // size check, and key types not listed here are refused.
    switch (EVP_PKEY_get_base_id(k)) {
        case EVP_PKEY_EC: return EVP_PKEY_get_bits(k) >= 256;
        case EVP_PKEY_RSA: return EVP_PKEY_get_bits(k) >= 2048;
        case EVP_PKEY_ED25519:
        case EVP_PKEY_ED448: return true;
        default: return false;
    }
}

// The 32 digest bytes give 64 digits and 31 colons, 95 characters. A digest failure gives an empty
// text.
std::string fingerprintOf(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        if (i) out += ':';
        out += fmt::format("{:02X}", md[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> dnsNamesFor(const Names& n) {
    std::vector<std::string> out;
    std::string host = n.hostname;
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    // "Box" gives "box", "box.local" and "localhost"; "nas.home" already has a dot and gets no
    // ".local" form. A host name that is an IP literal is no DNS name and is left out.
    if (!host.empty() && !isIP(host)) {
        out.push_back(host);
        if (host.find('.') == std::string::npos) out.push_back(host + ".local");
    }
    out.push_back("localhost");
    std::sort(out.begin(), out.end());
    // Needed when the host itself is called "localhost", which would otherwise be listed twice.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

base::Result<KeyPair> MakeSelfSigned(const Names& n, base::Time now, std::chrono::seconds life) {
    Key key(EVP_EC_gen("P-256"));
    if (!key) return base::fail("tls: cannot make a key");
    X509Ptr cert(X509_new());
    if (!cert) return base::fail("tls: cannot make a certificate");

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return base::fail("tls: no random bytes");
    serial[0] &= 0x7f;  // a positive serial number
    std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    const int64_t from = now.unixSeconds() - 3600;
    const int64_t to = now.unixSeconds() + life.count();
    const std::string cn = n.hostname.empty() ? "pelrin" : n.hostname;
    // This pointer belongs to the certificate and must not be freed. Entries added through it
    // change the subject directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version numbers start at 0, so 2 means X.509 v3, which extensions need. The chain stops at
    // the first failure. The issuer is copied from the subject last, once both entries are in it,
    // so that the two are equal.
    bool ok = X509_set_version(cert.get(), 2) == 1 && bn &&
              BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) &&
              setTime(X509_getm_notBefore(cert.get()), from) && setTime(X509_getm_notAfter(cert.get()), to) &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("Pelrin OS"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1;
    std::string san;
    for (const auto& d : dnsNamesFor(n)) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    // The leading comma is fine because dnsNamesFor always returns at least "localhost", so san is
    // not empty here.
    for (const auto& a : ipsOf(n.addresses)) san += ",IP:" + a;
    // Signing has to come last: the signature covers the extensions, and one added afterwards
    // would invalidate it.
    ok = ok && addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), NID_key_usage, "critical,digitalSignature") &&
         addExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), NID_subject_key_identifier, "hash") &&
         addExt(cert.get(), NID_subject_alt_name, san) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return base::fail("tls: cannot make the certificate");

    Bio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return base::fail("tls: cannot write the certificate");
    return KeyPair{.certPem = drain(certOut.get()), .keyPem = drain(keyOut.get())};
}

base::Result<CertInfo> Inspect(std::string_view certPem) {
    X509Ptr cert = readCert(certPem);
    if (!cert) return base::fail("the certificate could not be read");
    CertInfo info;
    char cn[256] = {};
    // Without a common name the call returns a negative number and subject stays empty; a name
    // longer than the buffer is cut.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn) > 0) info.subject = cn;
    info.fingerprint = fingerprintOf(cert.get());
    info.notBefore = timeOf(X509_get0_notBefore(cert.get()));
    info.notAfter = timeOf(X509_get0_notAfter(cert.get()));
    // Compares names only. It does not show that the certificate was signed with its own key.
    info.selfIssued = X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())) == 0;
    if (EVP_PKEY* k = X509_get0_pubkey(cert.get())) info.keyKind = keyKindOf(k);
    // The decoded list is a new object that must be freed, unlike the borrowed key above. It is
    // null when the extension is absent, which the loop condition allows for.
    Names_ sans(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
        if (g->type == GEN_DNS) {
            const ASN1_STRING* s = g->d.dNSName;
            info.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        } else if (g->type == GEN_IPADD) {
            const ASN1_STRING* s = g->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(s);
            // The entry holds raw address bytes, 4 for IPv4 and 16 for IPv6; any other length is
            // skipped.
            int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
            if (family && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) info.ipAddresses.push_back(text);
        }
    }
    std::sort(info.dnsNames.begin(), info.dnsNames.end());
    std::sort(info.ipAddresses.begin(), info.ipAddresses.end());
    return info;
}

// The first failed test decides the message, so a pair that is both mismatched and expired is
// reported as mismatched. Both ends of the validity period are inclusive.
base::Status CheckPair(std::string_view certPem, std::string_view keyPem, base::Time now) {
    X509Ptr cert = readCert(certPem);
    if (!cert) return base::fail("the certificate could not be read");
    Key key = readKey(keyPem);
    if (!key) return base::fail("the key could not be read");
    if (X509_check_private_key(cert.get(), key.get()) != 1) return base::fail("the certificate and the key do not match");
    if (now > timeOf(X509_get0_notAfter(cert.get()))) return base::fail("the certificate has expired");
    if (now < timeOf(X509_get0_notBefore(cert.get()))) return base::fail("the certificate is not valid yet");
    if (!strongEnough(key.get())) return base::fail("the key is weaker than P-256 or RSA 2048");
    return {};
}

bool NeedsRenewal(const CertInfo& info, const Names& n, base::Time now) {
    // With the default life of 397 days, renewal starts once 367 days have passed. A clock set
    // back to before notBefore also triggers it, since clients sharing that time would refuse the
    // certificate.
    if (now + kRenewBefore > info.notAfter || now < info.notBefore) return true;
    // Vector comparison depends on order and on duplicates, so both sides must be sorted alike.
    return info.dnsNames != dnsNamesFor(n) || info.ipAddresses != ipsOf(n.addresses);
}

}  // namespace pelrin::tls
