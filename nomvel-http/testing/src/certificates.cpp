/*
 * Makes a throwaway certificate authority and one server certificate signed by it, all in memory,
 * and returns them as PEM text. Both certificates start from the same unsigned template; the
 * issuer names and extensions are added afterwards, and signing comes last because a signature
 * covers all of them. OpenSSL objects are held by owning pointers, so an early return frees
 * whatever was built. Failures of key creation, extensions, signing or PEM output end in an empty
 * optional.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "nomvel/http/testing/stand_in_server.hpp"

namespace nomvel::http::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The issuer supplies the data for "keyid" and the certificate itself the data for "hash", so the
// public key must already be set. X509_add_ext stores a copy, which is why the extension is freed
// here whether or not it was added.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

Certificate new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate) return certificate;
  X509* c = certificate.get();
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_pubkey(c, key);
  return certificate;
}

std::string pem_of(const X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) return {};
  char* text = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
  // freed.
  const long length = BIO_get_mem_data(out.get(), &text);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string{};
}

}  // namespace

std::optional<TestCertificates> make_test_certificates(const std::vector<std::string>& hosts) {
  const Key ca_key = new_key();
  const Key leaf_key = new_key();
  if (!ca_key || !leaf_key) return std::nullopt;
  const Certificate ca = new_certificate(ca_key.get(), "Nomvel test authority", 1);
  const Certificate leaf = new_certificate(leaf_key.get(), hosts.empty() ? "localhost" : hosts.front().c_str(), 2);
  if (!ca || !leaf) return std::nullopt;
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  std::string names = "IP:127.0.0.1";
  for (const std::string& host : hosts) names += ",DNS:" + host;
  // The order matters: the authority's key identifier must exist before the leaf's "keyid" can
  // copy it, and each signature follows the last extension of its certificate. X509_sign returns
  // the signature's size, hence the test for more than zero.
  const bool built = add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                     add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
                     X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0 &&
                     add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                     add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
                     add_extension(leaf.get(), ca.get(), NID_subject_alt_name, names.c_str()) &&
                     add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid") &&
                     X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!built) return std::nullopt;
  TestCertificates made;
  made.ca_pem = pem_of(ca.get());
  made.leaf_pem = pem_of(leaf.get());
  // Without a cipher or passphrase the leaf key is written unencrypted, as start() loads it. The
  // authority's key is not returned and is freed with this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key_out ||
      PEM_write_bio_PrivateKey(key_out.get(), leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(key_out.get(), &text);
  if (length <= 0 || made.ca_pem.empty() || made.leaf_pem.empty()) return std::nullopt;
  made.leaf_key_pem.assign(text, static_cast<std::size_t>(length));
  return made;
}

}  // namespace nomvel::http::testing
