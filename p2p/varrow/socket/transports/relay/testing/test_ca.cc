/*
 * Builds a throwaway certificate authority in memory and issues TLS server certificates from it.
 * The constructor makes a root key and a self-signed certificate; `issue` then signs a fresh key's
 * certificate with that root and returns both as PEM text. Both paths fill in `new_cert`'s blank,
 * add extensions and sign last, since the signature covers everything set before it. OpenSSL
 * failures that are checked end the process through `broken`.
 */
#include "varrow/socket/transports/relay/testing/test_ca.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace varrow::socket::transports::relay::testing {

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || write(bio) != 1) broken("writing PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, as `data` points into the BIO's own memory.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// For a self-signed certificate `issuer` is `cert` itself. The context lets values such as "hash"
// and "keyid:always" be computed from the two certificates. X509_add_ext stores a copy, so `ext`
// is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) broken("adding an extension");
  X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet; the caller adds them and frees it.
X509* new_cert(EVP_PKEY* key, const char* common_name) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^127, so its DER form needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa() : keys_(new Keys) {
  keys_->key = EVP_EC_gen("P-256");
  if (!keys_->key) broken("making the root key");
  keys_->cert = new_cert(keys_->key, "qiv test root");
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // `issue` needs this on the root: its "keyid:always" copies the identifier from here.
  add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  if (X509_sign(keys_->cert, keys_->key, EVP_sha256()) == 0) broken("signing the root");
  cert_pem_ = pem([&](BIO* b) { return PEM_write_bio_X509(b, keys_->cert); });
}

TestCa::~TestCa() {
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& extra_names) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) broken("making a server key");
  X509* cert = new_cert(key, "127.0.0.1");
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : extra_names) {
    unsigned char ip[16];
    const bool is_ip = inet_pton(AF_INET, n.c_str(), ip) == 1 || inet_pton(AF_INET6, n.c_str(), ip) == 1;
    names += (is_ip ? ",IP:" : ",DNS:") + n;
  }
  add_ext(cert, keys_->cert, NID_subject_alt_name, names.c_str());
  add_ext(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, keys_->key, EVP_sha256()) == 0) broken("signing a server certificate");
  IssuedCertificate out;
  out.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  out.key_pem =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace varrow::socket::transports::relay::testing
