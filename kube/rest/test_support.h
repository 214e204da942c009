// Fixtures of the REST client tests: temporary directories and files, a small
// certificate authority made with the openssl command, and HTTP(S) test
// servers on loopback.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace jw::kube::rest::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jw-rest-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A CA with a server certificate for 127.0.0.1/localhost and a client
// certificate, all PEM files in one directory (EC P-256, one day).
struct Pki {
  std::string dir;
  std::string ca_cert() const { return dir + "/ca.crt"; }
  std::string server_cert() const { return dir + "/server.crt"; }
  std::string server_key() const { return dir + "/server.key"; }
  std::string client_cert() const { return dir + "/client.crt"; }
  std::string client_key() const { return dir + "/client.key"; }
};

// Makes the files with the openssl command; false when that fails.
inline bool MakePki(const std::string& dir) {
  std::string script = R"(set -e
cd ")" + dir + R"("
openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 1 -out ca.crt
for who in server client; do
  openssl ecparam -name prime256v1 -genkey -noout -out $who.pk1
  openssl pkcs8 -topk8 -nocrypt -in $who.pk1 -out $who.key
  openssl req -new -key $who.key -subj /CN=$who -out $who.csr
done
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:api.test\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext -out server.crt
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile client.ext -out client.crt
)";
  WriteFile(dir + "/make.sh", script, 0755);
  return std::system(("sh " + dir + "/make.sh >" + dir + "/make.log 2>&1").c_str()) == 0;
}

}  // namespace jw::kube::rest::testing
