#include "cmd/juxd/ui/webui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "lib/netio/testing/raw_client.h"

namespace juxd::ui {
namespace {

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Reply {
  std::string head;
  std::string body;
};

class PageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = netio::Server::Bind("tcp", "127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Start(Handler());
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  Reply send(const std::string& method, const std::string& target) {
    auto c = netio::nettest::RawClient::Dial(server_->Addr().address);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE(c->Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Connection: close\r\n\r\n"));
    // To the close: a reply to HEAD declares a length it does not carry.
    auto raw = c->ReadUntilClose();
    EXPECT_TRUE(raw) << raw.error().Message();
    if (!raw) return {};
    size_t end = raw->find("\r\n\r\n");
    return {raw->substr(0, end), end == std::string::npos ? "" : raw->substr(end + 4)};
  }

  std::unique_ptr<netio::Server> server_;
};

TEST_F(PageServer, ServesTheBuiltInPageAtTheRoot) {
  Reply r = send("GET", "/");
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Content-Security-Policy: " + PagePolicy(Page())), std::string::npos);
  EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos);
  // The page the program carries is the file as it stands in the tree.
  EXPECT_EQ(r.body, fileText(JUX_UI_PAGE));

  Reply head = send("HEAD", "/");
  EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200")) << head.head;
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(Page().size())), std::string::npos);
  EXPECT_EQ(head.body, "");
}

TEST_F(PageServer, RefusesOtherPathsAndMethods) {
  struct Case {
    std::string method, target, status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/index.html", "404"},
           {"GET", "/ui/index.html", "404"},
           {"GET", "/favicon.ico", "404"},
           {"GET", "/api/unknown", "404"},
           {"POST", "/", "405"},
           {"DELETE", "/", "405"},
       }) {
    Reply r = send(c.method, c.target);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 " + c.status))
        << c.method << " " << c.target << ": " << r.head;
    EXPECT_EQ(r.body.find("<html"), std::string::npos) << c.target;
  }
}

// The policy lets exactly the page's one script and one style block run,
// and nothing load from elsewhere; a second block would silently be
// refused by the browser, and an outside address would break the promise
// that the page works without the network.
TEST(PagePolicyTest, CoversThePagesOnlyInlineBlocksAndNoOutsideResource) {
  std::string_view page = Page();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = page.find(what); at != std::string_view::npos; at = page.find(what, at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("<style"), 1u);
  for (std::string_view outside : {"http:", "https:", "@import", "url(", "src="})
    EXPECT_EQ(count(outside), 0u) << outside;
  EXPECT_EQ(count("href="), count("href=\"data:"));

  std::string policy = PagePolicy(page);
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  // The hash is of the text between the tags, as the browser takes it.
  std::string tiny = PagePolicy("<script>a</script><style></style>");
  EXPECT_NE(tiny.find("script-src 'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='"),
            std::string::npos)
      << tiny;
  EXPECT_NE(tiny.find("style-src 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            std::string::npos)
      << tiny;
}

}  // namespace
}  // namespace juxd::ui
