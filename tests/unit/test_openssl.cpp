// The TLS client against `openssl s_server` on loopback, with a throw-away
// PKI the tests make with the openssl command.

#include "openssl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "connect.h"
#include "net_test_support.h"
#include "options.h"

using nettest::Listener;
using nettest::LogCapture;
using nettest::now_seconds;

namespace {

// SetUpTestSuite fills this in before any server starts. SServer changes into the directory, so
// server arguments are bare file names, while the client's options get absolute paths from pki().
std::string pki_dir;

// Fed to `sh -s DIR`, so $1 is the directory. With `set -e` the first failing command ends the
// script with a non-zero status, which SetUpTestSuite checks. `-nodes` leaves the keys
// unencrypted, so no server stops to ask for a passphrase. Each leaf differs in its names: cnonly
// and star have no alternative names, and ipcn has a DNS entry only although its common name is an
// address. The expired one goes through `openssl ca`, which takes explicit dates but needs the
// small database in cadb.
const char PKI_SCRIPT[] = R"SH(
set -e
cd "$1"
q() { "$@" >/dev/null 2>&1; }
EC="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
q openssl req -x509 $EC -keyout ca.key -out ca.crt -days 30 -subj "/CN=Test Throwaway CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf() {  # leaf NAME SUBJECT EXTENSIONS
  q openssl req $EC -keyout $1.key -out $1.csr -subj "$2"
  printf "$3" > $1.ext
  q openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $1.crt \
    -extfile $1.ext -days 30
}
SRV='basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'
leaf server /CN=localhost "subjectAltName=DNS:localhost,IP:127.0.0.1\n$SRV"
leaf wrong /CN=localhost "subjectAltName=DNS:wrong.example\n$SRV"
leaf cnonly /CN=localhost "$SRV"
leaf ipcn /CN=127.0.0.1 "subjectAltName=DNS:localhost\n$SRV"
leaf wild /CN=localhost "subjectAltName=DNS:*.x.test\n$SRV"
leaf star "/CN=*" "$SRV"
leaf client "/CN=test client" 'extendedKeyUsage=clientAuth\n'
q openssl req -x509 $EC -keyout self.key -out self.crt -days 30 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
mkdir -p cadb; : > cadb/index.txt; echo 1000 > cadb/serial
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = tca
[ tca ]
dir = ./cadb
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
certificate = ./ca.crt
private_key = ./ca.key
default_md = sha256
policy = pol
unique_subject = no
[ pol ]
commonName = supplied
[ leaf ]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
CNF
q openssl req $EC -keyout expired.key -out expired.csr -subj /CN=localhost
q openssl ca -batch -config ca.cnf -extensions leaf -in expired.csr -out expired.crt \
  -startdate 20200101000000Z -enddate 20200102000000Z
q openssl pkey -in client.key -out client-enc.key -aes256 -passout pass:secret
cat client.crt client.key > client-combined.pem
)SH";

// A CA-signed certificate whose common name holds a NUL byte, which the
// openssl command cannot write.
void make_nul_certificate(const std::string &dir) {
  // The CA files come from PKI_SCRIPT, so the script must have finished first. A failed ASSERT
  // returns from the function it stands in, which is why this one returns void.
  FILE *f = fopen((dir + "/ca.key").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY *ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  f = fopen((dir + "/ca.crt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509 *ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_TRUE(ca_key && ca);

  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  // The validity period starts an hour in the past, so the certificate is already valid when a
  // test connects.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  // The array holds 9 characters, the NUL, 10 more and the closing NUL, 21 bytes in all; sizeof
  // less one passes 20. With -1 as the length the library would call strlen and keep just
  // "localhost", which is a proper name and would defeat the test.
  static const unsigned char cn[] = "localhost\0.evil.test";
  X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_ASC, cn,
                             static_cast<int>(sizeof cn - 1), -1, 0);
  // The issuer must equal the CA's subject, or the client cannot link this certificate to the CA
  // file.
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  // Signing comes last because the signature covers each field set above; a later change would
  // invalidate it.
  X509_sign(x, ca_key, EVP_sha256());

  // The names follow the NAME.crt and NAME.key pattern that www_port() builds its arguments from.
  f = fopen((dir + "/nul.crt").c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen((dir + "/nul.key").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // X509_set_pubkey took its own reference to the key, so freeing the certificate does not release
  // ours.
  X509_free(x);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

std::string pki(const std::string &name) { return pki_dir + "/" + name; }

// `openssl s_server` on 127.0.0.1 with an ephemeral port, stopped by its PID.
class SServer {
 public:
  // Starts the server and returns once it has announced its port. On failure of any kind (no pipe,
  // no openssl, early exit, ten seconds without the announcement) port() stays 0, so callers must
  // check it before they connect.
  explicit SServer(const std::vector<std::string> &args) {
    int out[2], in[2];
    if (pipe(out) < 0 || pipe(in) < 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      // The server's standard input is a pipe that the parent holds open and does not write to, so
      // the server meets neither commands nor an end of input while the object lives.
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // If the child kept the write end of its own input, it would not see the end of input when
      // the parent closes the pipe.
      close(in[1]);
      close(out[0]);
      // The certificate arguments are relative to this directory. The child leaves with _exit, as
      // exit would run the test program's own exit handlers and flush its copied stdio buffers.
      if (chdir(pki_dir.c_str()) < 0)
        _exit(127);
      // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the real number
      // is read from the server's output.
      std::vector<std::string> all = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
      all.insert(all.end(), args.begin(), args.end());
      // The pointers refer to the strings in `all`, which must not be changed from here until
      // execvp.
      std::vector<char *> argv;
      for (std::string &a : all)
        argv.push_back(a.data());
      // execvp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      // Reached when execvp failed. The exit closes the pipe, the parent reads an end of data, and
      // port() stays 0.
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, the read below would not
    // report an end of data when the server dies early.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
    // Collected over several reads, because the announcement may arrive in pieces.
    std::string seen;
    double deadline = now_seconds() + 10;
    while (now_seconds() < deadline) {
      // The wait is cut into 200 ms steps so that the deadline is looked at again even when the
      // server prints nothing.
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0)
        continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0)
        break;
      seen.append(buf, static_cast<size_t>(n));
      size_t at = seen.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        port_ = atoi(seen.c_str() + at + strlen("ACCEPT 127.0.0.1:"));
        break;
      }
    }
  }
  ~SServer() {
    // The test matters: kill with a pid of -1 would signal every process this user may signal.
    // waitpid then reaps the child, so that no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0)
      close(stdin_);
    if (out_ >= 0)
      close(out_);
  }
  int port() const { return port_; }

 private:
  // Stays -1 when the pipes or the fork failed, and the destructor then has no process to stop.
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_ = -1;
  int out_ = -1;
};

// One s_server per certificate, answering "GET /" with its status page.
std::map<std::string, std::unique_ptr<SServer>> www_servers;

int www_port(const std::string &cert) {
  // The first use of a name inserts an empty pointer, which is filled below; later tests share the
  // running server until TearDownTestSuite. A server that failed to start is kept too, so its port
  // stays 0 for later callers.
  auto &server = www_servers[cert];
  if (!server)
    server = std::make_unique<SServer>(
        std::vector<std::string>{"-cert", cert + ".crt", "-key", cert + ".key", "-www"});
  return server->port();
}

// Runs each test against the shared PKI. The usual order is to set the options, then call
// ssl_init, tls_connect, ssl_check_certificate and fd_close. Tests that go through several option
// sets and succeed in ssl_init call ssl_cleanup before the next ssl_init, so that the new options
// are used.
class TlsTest : public nettest::NetTest {
 protected:
  static void SetUpTestSuite() {
    // Without this, writing to a connection the peer has closed would kill the whole test program
    // instead of returning an error.
    signal(SIGPIPE, SIG_IGN);  // as the program does
    char dir[] = "/tmp/quon-pki-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the name has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    pki_dir = dir;
    FILE *sh = popen(("sh -s " + pki_dir).c_str(), "w");
    ASSERT_NE(sh, nullptr);
    fputs(PKI_SCRIPT, sh);
    // pclose ends the shell's input, waits for it and returns its status; 0 means that the whole
    // script ran.
    ASSERT_EQ(pclose(sh), 0);
    make_nul_certificate(pki_dir);
  }
  static void TearDownTestSuite() {
    // The servers run inside the directory, so they are stopped before it is removed.
    www_servers.clear();
    // The name is empty when mkdtemp failed, and there is nothing to remove then. The `!` before
    // the cast quiets the compiler's warning about an unused result.
    if (!pki_dir.empty())
      (void)!system(("rm -rf " + pki_dir).c_str());
  }
  void SetUp() override {
    NetTest::SetUp();
    // Drops what the last test left in the library, so that the next ssl_init starts from the
    // options below.
    ssl_cleanup();
    opt.checkcertificate = true;
    opt.secureprotocol = 0;
    opt.certificate = opt.privatekey = opt.cacertificate = opt.cadirectory = nullptr;
    opt.certificatetype = opt.privatekeytype = 0;
    opt.randomfile = opt.egdfile = nullptr;
    // Limits the waits of tests that pass -1 as the timeout; the timeout tests lower it to half a
    // second.
    opt.readtimeout = 10;
  }
  void TearDown() override {
    ssl_cleanup();
    NetTest::TearDown();
  }

  void set(char *&field, const std::string &value) {
    // The options hold plain pointers, so the text must outlive the test body. It lives in
    // strings_ until the fixture is destroyed, which is after TearDown.
    strings_.push_back(value);
    field = strings_.back().data();
  }

  // A TCP connection to PORT with the handshake for HOST; -1 when either
  // failed (the socket is closed then).
  int tls_connect(int port, const char *host) {
    // The connection goes to loopback whatever HOST says. HOST is for the handshake only, so names
    // such as w.x.test need no DNS.
    ip_address ip = nettest::ip4("127.0.0.1");
    int fd = connect_to_ip(&ip, port, nullptr);
    if (fd < 0)
      return -1;
    if (!ssl_connect_quon(fd, host)) {
      fd_close(fd);
      return -1;
    }
    return fd;
  }

  // "GET /" over the TLS socket; the whole answer, or "" on a failed read.
  static std::string get(int fd) {
    // With HTTP/1.0 the server closes the connection after its answer, which ends the read loop
    // below.
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (fd_write(fd, req, sizeof req - 1, -1) != static_cast<int>(sizeof req - 1))
      return "";
    std::string answer;
    char buf[4096];
    int n;
    while ((n = fd_read(fd, buf, sizeof buf, -1)) > 0)
      answer.append(buf, static_cast<size_t>(n));
    // A negative count is an error, and the part already received is thrown away so that it cannot
    // pass for a whole answer.
    return n < 0 ? "" : answer;
  }

 private:
  // A list, because adding to it does not move the strings already there. In a vector, growth
  // could move short strings and leave the option pointers dangling.
  std::list<std::string> strings_;
};

const char HINT_LOCALHOST[] = "To connect to localhost insecurely, use `--no-check-certificate'.\n";

TEST_F(TlsTest, TrustedServerCarriesTraffic) {
  set(opt.cacertificate, pki("ca.crt"));
  ASSERT_TRUE(ssl_init());
  int port = www_port("server");
  ASSERT_GT(port, 0);
  // The server certificate carries both a DNS entry and an IP entry, so the same server must pass
  // under either host.
  for (const char *host : {"localhost", "127.0.0.1"}) {
    LogCapture log;
    int fd = tls_connect(port, host);
    ASSERT_GE(fd, 0) << host;
    EXPECT_TRUE(ssl_check_certificate(fd, host));

    // A peek leaves the bytes for the read that follows.
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(fd_write(fd, req, sizeof req - 1, -1), static_cast<int>(sizeof req - 1));
    char peeked[8], got[8];
    // Eight bytes are just the length of "HTTP/1.0", the start of the status line.
    ASSERT_EQ(fd_peek(fd, peeked, sizeof peeked, -1), 8);
    ASSERT_EQ(fd_read(fd, got, sizeof got, -1), 8);
    EXPECT_EQ(std::string(peeked, 8), "HTTP/1.0");
    EXPECT_EQ(std::string(got, 8), "HTTP/1.0");
    fd_close(fd);
    // A certificate without problems must not print anything.
    EXPECT_EQ(log.stop(), "") << host;
  }
}

TEST_F(TlsTest, CertificateProblemsAreReported) {
  // Names are printed in the one-line form with slashes, the subject of the CA that the script
  // made.
  const std::string ca_issuer = "'/CN=Test Throwaway CA'";
  auto unverified = [](const std::string &host, const std::string &issuer,
                       const std::string &line) {
    return "ERROR: cannot verify " + host + "'s certificate, issued by " + issuer + ":\n" +
           line;
  };
  auto san = [](const std::string &host) {
    return "ERROR: no certificate subject alternative name matches\n\trequested host name '" +
           host + "'.\n";
  };
  auto hint = [](const std::string &host) {
    return "To connect to " + host + " insecurely, use `--no-check-certificate'.\n";
  };
  // `cert` names the server's files, `with_ca` tells whether the client knows the test CA, and
  // `log` is the exact text expected. When both checks fail, as for "self" with other.test, the
  // chain problem comes first, then the name, then one hint. The wildcard *.x.test stands for
  // exactly one label: w.x.test matches, v.w.x.test has one too many and x.test has none.
  struct {
    const char *cert;
    bool with_ca;
    const char *host;
    bool ok;
    std::string log;
  } cases[] = {
      {"server", true, "localhost", true, ""},
      {"server", false, "localhost", false,
       unverified("localhost", ca_issuer, "  Unable to locally verify the issuer's authority.\n") +
           hint("localhost")},
      {"server", true, "127.0.0.2", false, san("127.0.0.2") + hint("127.0.0.2")},
      // DNS entries exist, so the matching common name is not consulted.
      {"wrong", true, "localhost", false, san("localhost") + hint("localhost")},
      {"self", false, "localhost", false,
       unverified("localhost", "'/CN=localhost'", "  Self-signed certificate encountered.\n") +
           hint("localhost")},
      {"self", false, "other.test", false,
       unverified("other.test", "'/CN=localhost'", "  Self-signed certificate encountered.\n") +
           san("other.test") + hint("other.test")},
      {"expired", true, "localhost", false,
       unverified("localhost", ca_issuer, "  Issued certificate has expired.\n") +
           hint("localhost")},
      {"cnonly", true, "localhost", true, ""},
      {"cnonly", true, "other.test", false,
       "    ERROR: certificate common name 'localhost' doesn't match requested host name "
       "'other.test'.\n" + hint("other.test")},
      // Only DNS entries for an address: the common name stands in.
      {"ipcn", true, "127.0.0.1", true, ""},
      {"wild", true, "w.x.test", true, ""},
      {"wild", true, "v.w.x.test", false, san("v.w.x.test") + hint("v.w.x.test")},
      {"wild", true, "x.test", false, san("x.test") + hint("x.test")},
      // A lone star matches nothing.
      {"star", true, "localhost", false,
       "    ERROR: certificate common name '*' doesn't match requested host name "
       "'localhost'.\n" + hint("localhost")},
      {"nul", true, "localhost", false,
       "    ERROR: certificate common name is invalid (contains a NUL character).\n"
       "    This may be an indication that the host is not who it claims to be\n"
       "    (that is, it is not the real 'localhost').\n" + hint("localhost")},
  };
  for (const auto &c : cases) {
    // The CA file changes from case to case, so the library is set up afresh each time.
    ssl_cleanup();
    opt.cacertificate = nullptr;
    if (c.with_ca)
      set(opt.cacertificate, pki("ca.crt"));
    ASSERT_TRUE(ssl_init());
    int port = www_port(c.cert);
    ASSERT_GT(port, 0) << c.cert;
    int fd = tls_connect(port, c.host);
    // The handshake must succeed even for a bad certificate; the verdict is left to
    // ssl_check_certificate.
    ASSERT_GE(fd, 0) << c.cert << " " << c.host;
    // Capturing starts after the handshake, so that the text compared comes from the check alone.
    LogCapture log;
    EXPECT_EQ(ssl_check_certificate(fd, c.host), c.ok) << c.cert << " " << c.host;
    EXPECT_EQ(log.stop(), c.log) << c.cert << " " << c.host;
    fd_close(fd);
  }
}

TEST_F(TlsTest, WithoutCheckingProblemsAreWarnings) {
  set(opt.cacertificate, pki("ca.crt"));
  opt.checkcertificate = false;
  ASSERT_TRUE(ssl_init());
  int fd = tls_connect(www_port("expired"), "localhost");
  ASSERT_GE(fd, 0);
  LogCapture log;
  EXPECT_TRUE(ssl_check_certificate(fd, "localhost"));
  // The same finding as in the checked case, but marked as a warning and without the hint, since
  // the option is already given.
  EXPECT_EQ(log.stop(),
            "WARNING: cannot verify localhost's certificate, issued by '/CN=Test Throwaway CA':\n"
            "  Issued certificate has expired.\n");
  // The connection must still carry data after the warning.
  EXPECT_NE(get(fd).find("HTTP/1.0 200 ok"), std::string::npos);
  fd_close(fd);
}

TEST_F(TlsTest, ServerNameIndicationOnlyForNames) {
  // The server shows the wrong-host certificate to clients that name
  // localhost, and the good one to clients that name no server.
  SServer s({"-cert", "server.crt", "-key", "server.key", "-servername", "localhost", "-cert2",
             "wrong.crt", "-key2", "wrong.key", "-www"});
  ASSERT_GT(s.port(), 0);
  set(opt.cacertificate, pki("ca.crt"));
  ASSERT_TRUE(ssl_init());
  struct {
    const char *host;
    bool ok;
  } cases[] = {{"localhost", false}, {"127.0.0.1", true}};
  for (const auto &c : cases) {
    int fd = tls_connect(s.port(), c.host);
    ASSERT_GE(fd, 0);
    LogCapture log;
    EXPECT_EQ(ssl_check_certificate(fd, c.host), c.ok) << c.host;
    // Only ends the capture; the messages themselves are covered by
    // CertificateProblemsAreReported.
    log.stop();
    fd_close(fd);
  }
}

TEST_F(TlsTest, HandshakeTimesOutAgainstASilentPeer) {
  // The kernel completes the TCP connection for a listening socket, but nobody answers the
  // client's first TLS message.
  Listener silent("127.0.0.1");
  ASSERT_GE(silent.fd, 0);
  ASSERT_TRUE(ssl_init());
  opt.readtimeout = 0.5;
  ip_address ip = nettest::ip4("127.0.0.1");
  // Connects without tls_connect, so that the clock below covers the handshake alone.
  int fd = connect_to_ip(&ip, silent.port, nullptr);
  ASSERT_GE(fd, 0);
  LogCapture log;
  double start = now_seconds();
  EXPECT_FALSE(ssl_connect_quon(fd, "localhost"));
  double took = now_seconds() - start;
  EXPECT_EQ(log.stop(), "");
  // The lower bound shows that it really waited, with 10 ms of slack for rounding; the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, 0.49);
  EXPECT_LT(took, 3.0);
  fd_close(fd);
}

TEST_F(TlsTest, ReadTimesOutWhenThePeerSendsNothing) {
  // Without -www the server sends nothing after the handshake.
  SServer s({"-cert", "server.crt", "-key", "server.key"});
  ASSERT_GT(s.port(), 0);
  ASSERT_TRUE(ssl_init());
  int fd = tls_connect(s.port(), "localhost");
  ASSERT_GE(fd, 0);
  char buf[64];
  // With -1 the option's half second applies. The bounds below are wide enough for the option's
  // 0.5 s as well as for the argument's 5 s.
  for (double timeout : {-1.0, 5.0}) {
    opt.readtimeout = 0.5;
    double start = now_seconds();
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(fd_read(fd, buf, sizeof buf, timeout), -1);
    double took = now_seconds() - start;
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(took, 0.49);
    EXPECT_LT(took, 6.0);
    EXPECT_STREQ(fd_errstr(fd), strerror(ETIMEDOUT));
  }
  fd_close(fd);
}

TEST_F(TlsTest, WriteWaitsForAPeerThatStopsReading) {
  // Without -www the server copies what it receives to its standard output,
  // which nobody reads: once the pipe and the socket buffers are full it
  // takes nothing more.
  SServer s({"-cert", "server.crt", "-key", "server.key"});
  ASSERT_GT(s.port(), 0);
  ASSERT_TRUE(ssl_init());
  int fd = tls_connect(s.port(), "localhost");
  ASSERT_GE(fd, 0);
  opt.readtimeout = 0.5;
  // 64 MiB, 67,108,864 bytes: far more than the pipe and the socket buffers take in, and still
  // within an int.
  std::vector<char> big(64 << 20, 'x');
  double start = now_seconds();
  errno = 0;
  // The result is -1 although a part of the data has gone out; the count of bytes sent is not
  // reported.
  EXPECT_EQ(fd_write(fd, big.data(), static_cast<int>(big.size()), -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // A loose limit, because the part that does fit has to be encrypted and sent before the stall
  // begins.
  EXPECT_LT(now_seconds() - start, 20.0);
  fd_close(fd);
}

TEST_F(TlsTest, ClientCertificate) {
  // The capital -Verify makes a client certificate compulsory; the lower-case option would merely
  // ask for one.
  SServer s({"-cert", "server.crt", "-key", "server.key", "-Verify", "1", "-CAfile", "ca.crt",
             "-www"});
  ASSERT_GT(s.port(), 0);

  // Without one the server refuses to talk.
  ASSERT_TRUE(ssl_init());
  LogCapture log;
  int fd = tls_connect(s.port(), "localhost");
  if (fd >= 0) {  // TLS 1.3: the refusal comes after the handshake
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    // The result is ignored: the write may go through before the server's refusal arrives.
    fd_write(fd, req, sizeof req - 1, -1);
    char buf[64];
    errno = 0;
    EXPECT_EQ(fd_read(fd, buf, sizeof buf, -1), -1);
    EXPECT_EQ(errno, EPROTO);  // an error, not an end of data
    EXPECT_NE(std::string(fd_errstr(fd)).find("certificate required"), std::string::npos);
    fd_close(fd);
  }
  log.stop();

  // Certificate and key in separate files, then in one file named once.
  struct {
    const char *certificate;
    const char *key;
  } cases[] = {{"client.crt", "client.key"}, {"client-combined.pem", nullptr}};
  for (const auto &c : cases) {
    ssl_cleanup();
    set(opt.certificate, pki(c.certificate));
    opt.privatekey = nullptr;
    if (c.key)
      set(opt.privatekey, pki(c.key));
    ASSERT_TRUE(ssl_init()) << c.certificate;
    ASSERT_NE(opt.privatekey, nullptr);
    EXPECT_EQ(std::string(opt.privatekey), pki(c.key ? c.key : c.certificate));
    fd = tls_connect(s.port(), "localhost");
    ASSERT_GE(fd, 0);
    // Getting the page proves that the server accepted the certificate, as it serves nobody
    // without one.
    EXPECT_NE(get(fd).find("HTTP/1.0 200 ok"), std::string::npos) << c.certificate;
    fd_close(fd);
  }
}

TEST_F(TlsTest, EncryptedKeyFailsWithoutAPrompt) {
  set(opt.certificate, pki("client.crt"));
  set(opt.privatekey, pki("client-enc.key"));
  LogCapture log;
  double start = now_seconds();
  EXPECT_FALSE(ssl_init());
  // A passphrase prompt would sit waiting for input, so a quick return shows that none was made.
  EXPECT_LT(now_seconds() - start, 5.0);
  std::string out = log.stop();
  std::string first = "The private key '" + pki("client-enc.key") +
                      "' is protected by a passphrase, which cannot be asked for; use a key "
                      "without one.\n";
  // Only the beginning is compared, because the library's own error lines follow and their wording
  // differs between versions.
  EXPECT_EQ(out.substr(0, first.size()), first) << out;
  EXPECT_NE(out.find("OpenSSL: error:"), std::string::npos) << out;

  // Nothing is left behind: a later start-up without the key works.
  opt.certificate = opt.privatekey = nullptr;
  EXPECT_TRUE(ssl_init());
}

TEST_F(TlsTest, MissingClientFilesFailStartUp) {
  // The file is named, with the system's error, and the library is not
  // asked to read it.
  set(opt.certificate, pki("no-such.crt"));
  LogCapture log;
  EXPECT_FALSE(ssl_init());
  EXPECT_EQ(log.stop(), "Cannot read certificate file '" + pki("no-such.crt") +
                            "' (No such file or directory).\n");
  set(opt.certificate, pki("client.crt"));
  set(opt.privatekey, pki("no-such.key"));
  // The capture is started again after stop(). The certificate is readable this time, so the check
  // gets as far as the key.
  log.start();
  EXPECT_FALSE(ssl_init());
  EXPECT_EQ(log.stop(), "Cannot read private key file '" + pki("no-such.key") +
                            "' (No such file or directory).\n");
}

TEST_F(TlsTest, SettingsTheLibraryCannotProvide) {
  struct {
    int protocol;
    const char *egd;
    std::string line;
  } cases[] = {
      {1, nullptr, "SSLv2 is not supported by the TLS library; choose another secure protocol.\n"},
      {2, nullptr, "SSLv3 is not supported by the TLS library; choose another secure protocol.\n"},
      {0, "/tmp/entropy",
       "Cannot use the entropy-gathering daemon at '/tmp/entropy': the TLS library does not "
       "support one.\n"},
  };
  for (const auto &c : cases) {
    opt.secureprotocol = c.protocol;
    // Cleared for each case, so that every case has a single cause of failure.
    opt.egdfile = nullptr;
    if (c.egd)
      set(opt.egdfile, c.egd);
    LogCapture log;
    EXPECT_FALSE(ssl_init());
    EXPECT_EQ(log.stop(), c.line);
  }
}

TEST_F(TlsTest, ProtocolChoices) {
  // A server that speaks TLS 1.0 alone.
  SServer old_server({"-cert", "server.crt", "-key", "server.key", "-tls1", "-cipher",
                      "DEFAULT:@SECLEVEL=0", "-www"});
  // OpenSSL 3 allows TLS 1.0 only at security level 0, hence the cipher string given to this
  // server.
  ASSERT_GT(old_server.port(), 0);
  int modern = www_port("server");
  // Protocol 0 is the default choice, 3 means TLS 1.0 alone, and 4 limits the ciphers. Each
  // refusal is paired with a success on the same port, so a dead server cannot pass for a refusal.
  struct {
    int protocol;
    int port;
    bool handshake;
  } cases[] = {
      {0, old_server.port(), false},  // the library's defaults refuse TLS 1.0
      {3, old_server.port(), true},   // asked for explicitly
      {3, modern, false},             // a server past 1.0 refuses it
      {4, modern, true},              // forward-secret ciphers
      {0, modern, true},
  };
  for (const auto &c : cases) {
    ssl_cleanup();
    opt.secureprotocol = c.protocol;
    ASSERT_TRUE(ssl_init()) << c.protocol;
    LogCapture log;
    int fd = tls_connect(c.port, "localhost");
    std::string out = log.stop();
    EXPECT_EQ(fd >= 0, c.handshake) << c.protocol << " port " << c.port;
    if (fd >= 0) {
      EXPECT_NE(get(fd).find("HTTP/1.0 200 ok"), std::string::npos);
      fd_close(fd);
    } else {
      // A failed handshake must say why, with the library's error.
      EXPECT_NE(out.find("OpenSSL: error:"), std::string::npos) << out;
    }
  }
}

TEST_F(TlsTest, UnreadableCaFileLeavesNoStaleErrors) {
  set(opt.cacertificate, pki("no-such-ca.crt"));
  LogCapture log;
  // A missing CA file is no reason to fail: start-up succeeds with a warning, and the check of the
  // server's certificate fails later.
  ASSERT_TRUE(ssl_init());
  EXPECT_EQ(log.stop(), "WARNING: cannot read CA certificate file '" + pki("no-such-ca.crt") +
                            "' (No such file or directory).\n");
  // SSL_get_error looks at the thread's error queue, so an entry left here could make a later,
  // harmless result look like a failure.
  EXPECT_EQ(ERR_peek_error(), 0UL);
  int fd = tls_connect(www_port("server"), "localhost");
  ASSERT_GE(fd, 0);
  log.start();
  EXPECT_FALSE(ssl_check_certificate(fd, "localhost"));
  EXPECT_EQ(log.stop(),
            "ERROR: cannot verify localhost's certificate, issued by '/CN=Test Throwaway CA':\n"
            "  Unable to locally verify the issuer's authority.\n" +
                std::string(HINT_LOCALHOST));
  fd_close(fd);
}

}  // namespace
