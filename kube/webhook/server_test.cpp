/*
 * Runs the webhook server over real TLS connections on the loopback interface. An identity is made
 * with the openssl command in a temporary folder, the server binds to a free port with it, and a
 * task group serves while the test thread plays the client. Some checks post admission reviews and
 * read the verdicts; others leave raw sockets half-way through an exchange and confirm that an
 * ordinary review is still answered. Binding comes before connecting, because the port is known
 * only then.
 */
#include "kube/webhook/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tools/apiserver/test_client.h"
#include "utils/task/group.h"
#include "utils/testing/files.h"

namespace jw::kube::webhook {
namespace {

apiserver::testing::Connection To(int port, const std::string& ca) {
  apiserver::testing::Connection conn;
  conn.url = "https://127.0.0.1:" + std::to_string(port);
  conn.ca_pem = ca;
  return conn;
}

// The request carries no name; a test whose handler needs one sets it on the returned JSON. An
// object given as {} arrives as JSON null.
nlohmann::json ReviewOf(std::string_view uid, std::string_view operation, nlohmann::json object) {
  return {{"apiVersion", "admission.k8s.io/v1"},
          {"kind", "AdmissionReview"},
          {"request",
           {{"uid", uid},
            {"kind", {{"group", "service.ovix.io"}, {"version", "v1"}, {"kind", "Definition"}}},
            {"resource",
             {{"group", "service.ovix.io"}, {"version", "v1"}, {"resource", "definitions"}}},
            {"operation", operation},
            {"userInfo", {{"username", "admin"}}},
            {"object", std::move(object)}}}};
}

TEST(WebhookPath, FollowsTheConvention) {
  EXPECT_EQ(ValidatePath("service.ovix.io", "v1", "Definition"),
            "/validate-service-ovix-io-v1-definition");
}

// A self-signed certificate for 127.0.0.1 in `dir` (tls.crt, tls.key).
bool WriteIdentity(const testing::TempDir& dir) {
  // The address has to be in subjectAltName because clients connect by IP, and -nodes leaves the
  // key without a passphrase, so it can be loaded unattended.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      dir / "tls.key" + "' -out '" + dir / "tls.crt" + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(WebhookServer, AnswersAdmissionReviewsOverTls) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteIdentity(dir));
  const std::string ca = testing::ReadFileText(dir / "tls.crt");

  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.cert_dir = dir.path();
  Server server(options);
  const std::string path = ValidatePath("service.ovix.io", "v1", "Definition");
  server.Register(path, [](const AdmissionRequest& request) -> Result<void> {
    auto object = nlohmann::json::parse(request.Object.Bytes());
    if (object.value("bad", false)) return Fail("definition " + request.Name + " is bad");
    return {};
  });
  // Once Bind has returned, the socket is listening, so the client below can connect even if the
  // serving task has not been scheduled yet.
  auto port = server.Bind();
  ASSERT_TRUE(port) << port.error().Message();
  task::Group serving;
  serving.Go("webhook", [&](std::stop_token stop) { return server.Run(stop); });

  apiserver::testing::Client client(To(*port, ca));
  auto allowed = client.Post(path, ReviewOf("u-1", "CREATE", {{"spec", {}}}));
  ASSERT_EQ(allowed.code, 200) << allowed.body;
  auto answer = allowed.Json();
  EXPECT_EQ(answer["apiVersion"], "admission.k8s.io/v1");
  EXPECT_EQ(answer["kind"], "AdmissionReview");
  EXPECT_EQ(answer["response"]["uid"], "u-1");
  EXPECT_EQ(answer["response"]["allowed"], true);

  // A refusal is still a successful HTTP exchange: the status line says 200, and the verdict is in
  // the body as allowed false with code 403. The handler's error text comes back unchanged as the
  // message.
  auto review = ReviewOf("u-2", "CREATE", {{"bad", true}});
  review["request"]["name"] = "d";
  auto refused = client.Post(path, review);
  ASSERT_EQ(refused.code, 200) << refused.body;
  answer = refused.Json();
  EXPECT_EQ(answer["response"]["uid"], "u-2");
  EXPECT_EQ(answer["response"]["allowed"], false);
  EXPECT_EQ(answer["response"]["status"]["code"], 403);
  EXPECT_EQ(answer["response"]["status"]["message"], "definition d is bad");

  // Requests that never reach a verdict are answered by HTTP status instead: an unregistered path,
  // a method other than POST, and a body that is not JSON.
  EXPECT_EQ(client.Post("/validate-other", ReviewOf("u", "CREATE", {})).code, 404);
  EXPECT_EQ(client.Get(path).code, 405);
  EXPECT_EQ(client.Do("POST", path, "not json").code, 400);

  EXPECT_TRUE(serving.Stop());
  EXPECT_NE(apiserver::testing::Client(To(*port, ca)).Post(path, ReviewOf("u", "CREATE", {})).code,
            200);
}

// Opens bare TCP, so the test decides how far the TLS handshake goes. The caller owns the
// descriptor and closes it; -1 means that it could not connect.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A bound server with one handler, serving on a task of its own.
class ServedWebhook {
 public:
  // Host, port and cert_dir are overwritten whatever the caller passed; other options, such as
  // header_timeout, are kept. Failures are gathered in ok_ because gtest's ASSERT macros can't be
  // used in a constructor, so a test checks ok() first.
  explicit ServedWebhook(ServerOptions options = {}) {
    ok_ = WriteIdentity(dir_);
    ca_ = testing::ReadFileText(dir_ / "tls.crt");
    options.host = "127.0.0.1";
    options.port = 0;
    options.cert_dir = dir_.path();
    server_ = std::make_unique<Server>(options);
    server_->Register(path_, [](const AdmissionRequest&) -> Result<void> { return {}; });
    auto port = server_->Bind();
    ok_ = ok_ && port.has_value();
    if (port) port_ = *port;
    serving_.Go("webhook", [this](std::stop_token stop) { return server_->Run(stop); });
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  int Review() {
    return apiserver::testing::Client(To(port_, ca_)).Post(path_, ReviewOf("u", "CREATE", {})).code;
  }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
  std::string ca_;
  std::string path_ = ValidatePath("service.ovix.io", "v1", "Definition");
  std::unique_ptr<Server> server_;
  int port_ = 0;
  // Declared last and so destroyed first, while server_, which its task uses, still exists.
  task::Group serving_;
};

// Clients that go away mid-way (after their hello, or after sending a
// request and before reading the answer) cost the process nothing: the
// server's writes to them fail, no SIGPIPE ends this test process, and the
// next client is answered.
TEST(WebhookServer, SurvivesClientsThatVanish) {
  ServedWebhook served;
  ASSERT_TRUE(served.ok());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  const std::string review = ReviewOf("u", "CREATE", {}).dump();
  const std::string request = "POST " + served.path() +
                              " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(review.size()) + "\r\n\r\n" + review;
  for (int round = 0; round < 10; ++round) {
    for (bool send_request : {false, true}) {
      int fd = ConnectTo(served.port());
      ASSERT_GE(fd, 0);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (send_request) {
        // A client context doesn't verify the peer by default, so the self-signed certificate
        // passes without a CA.
        ASSERT_EQ(SSL_connect(ssl), 1);
        ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
      } else {
        // The hello alone: the handshake is left half-way.
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        (void)SSL_connect(ssl);
      }
      // No SSL_shutdown comes first, so the server gets no close_notify. SSL_free leaves the
      // descriptor open, since SSL_set_fd does not hand over its ownership; hence the separate
      // close.
      SSL_free(ssl);
      ::close(fd);
    }
  }
  SSL_CTX_free(ctx);
  // Gives the server time to write to the closed connections; a SIGPIPE would end the process
  // here, before the last check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(served.Review(), 200);
}

// A client that trickles its handshake (one byte every few seconds) holds
// neither the server nor its own connection for long: others are answered at
// once, and the trickling one is closed at the head's deadline.
TEST(WebhookServer, ASlowHandshakeBlocksNobody) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(500);
  ServedWebhook served(options);
  ASSERT_TRUE(served.ok());
  int slow = ConnectTo(served.port());
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, "\x16", 1, MSG_NOSIGNAL), 1);  // the first byte of a TLS record
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(served.Review(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // Closed by the server (read gives the end) well before a long trickle.
  char byte;
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A receive that times out returns -1 and would pass this check too. The next one tells them
  // apart: the server should close after about 0.5 s, while a timeout takes 5 s and overruns the 3
  // s limit.
  EXPECT_LE(::recv(slow, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  ::close(slow);
}

// The folder exists but is empty. Bind itself has to fail, and its message has to name the folder
// that was searched.
TEST(WebhookServer, RefusesToStartWithoutItsCertificate) {
  testing::TempDir dir;
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.cert_dir = dir.path();
  Server server(options);
  auto port = server.Bind();
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().Message().find(dir.path()), std::string::npos);
}

}  // namespace
}  // namespace jw::kube::webhook
