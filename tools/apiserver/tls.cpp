/*
 * Builds a self-signed certificate and its P-256 key as PEM text, keeps the pair in a folder
 * between runs, and produces random hex strings. LoadOrCreateIdentity reuses the stored pair when
 * both files can be read and the certificate passes StillValid; otherwise it calls
 * GenerateIdentity and writes the result. OpenSSL objects sit in unique_ptr aliases, so an early
 * return still frees them. OpenSSL failures become an Error through SslError.
 */
#include "tools/apiserver/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "utils/fs/fs.h"

namespace jw::apiserver {
namespace {

// The free function is a template argument, so the deleter carries no state of its own.
template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports the oldest queued error, then empties the thread's queue so that a later failure is not
// explained by a stale entry.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("{}: {}", what, code != 0 ? buf : "unknown OpenSSL error");
}

// The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is copied
// by length before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

bool IsIP(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<void> AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" key
  // identifier is computed from its public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return Fail(SslError("certificate extension " + value));
  // OpenSSL adds a copy, so `ext` still frees its own object; -1 appends at the end.
  if (X509_add_ext(cert, ext.get(), -1) != 1) return Fail(SslError("add certificate extension"));
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // open() applies `mode` only to a file it creates, and reduced by the umask. The fchmod below
  // also covers a file that already existed, before data goes in.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError(e, "write " + path));
    }
    // write() may take only part of the data; the loop continues from there.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(ErrnoError(errno, "close " + path));
  return {};
}

// True when `pem` is a certificate that is valid for at least another hour.
bool StillValid(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // An unreadable certificate only means "generate a new one", so its parse errors must not
    // linger in the queue.
    ERR_clear_error();
    return false;
  }
  time_t soon = time(nullptr) + 3600;
  // Positive when the expiry lies after `soon`: a certificate with 30 minutes left is refused, one
  // with two hours left is kept.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0;
}

}  // namespace

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return Fail(SslError("random bytes"));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    // High half first: 0x3c gives '3', then 'c'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<TlsIdentity> GenerateIdentity(const std::vector<std::string>& hosts,
                                     std::chrono::seconds validity) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SslError("generate key"));
  CertPtr cert(X509_new());
  if (!cert) return Fail(SslError("new certificate"));
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return Fail(SslError("random serial"));
  // With the top bit clear the serial fits 16 bytes in DER without a leading zero byte.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // A minute of slack for clients whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("jobwarden"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("jobwarden-apiserver"), -1, -1, 0);
  // Copies the subject as issuer, so it must follow both name entries.
  X509_set_issuer_name(cert.get(), name);

  std::vector<std::string> all = {"127.0.0.1", "localhost"};
  for (const std::string& h : hosts) {
    // Wildcard listen addresses are not something a client can verify against, and repeats are
    // dropped.
    if (!h.empty() && h != "0.0.0.0" && h != "::" && std::find(all.begin(), all.end(), h) == all.end()) {
      all.push_back(h);
    }
  }
  std::string san;
  for (const std::string& h : all) {
    if (!san.empty()) san += ",";
    san += (IsIP(h) ? "IP:" : "DNS:") + h;
  }
  // CA:TRUE and keyCertSign are there because clients use this same certificate as their CA.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_subject_alt_name, san}}) {
    if (auto r = AddExtension(cert.get(), nid, value); !r) return Fail(r.error());
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail(SslError("sign certificate"));

  TlsIdentity id;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return Fail(SslError("encode certificate"));
  id.cert_pem = BioText(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(SslError("encode key"));
  }
  id.key_pem = BioText(key_bio.get());
  return id;
}

Result<TlsIdentity> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& hosts) {
  std::string cert_path = dir + "/tls.crt";
  std::string key_path = dir + "/tls.key";
  auto cert = ReadFile(cert_path);
  auto key = ReadFile(key_path);
  if (cert && key && StillValid(*cert)) return TlsIdentity{*cert, *key};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError(errno, "mkdir " + dir));
  }
  auto id = GenerateIdentity(hosts);
  if (!id) return id;
  // Key before certificate: if writing stops in between, a missing or expired certificate still
  // makes the next call generate a new pair.
  if (auto r = WriteFile(key_path, id->key_pem, 0600); !r) return Fail(r.error());
  if (auto r = WriteFile(cert_path, id->cert_pem, 0644); !r) return Fail(r.error());
  return id;
}

}  // namespace jw::apiserver
