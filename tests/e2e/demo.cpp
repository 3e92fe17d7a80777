// `make demo`: the end-to-end bed for a person. It brings the bed up, starts
// juxd in the client namespace with its web page, signs it in to the bed's
// site, carries a port of this machine's loopback to the page, and leaves
// the user in a shell of that namespace with juxctl at hand. Leaving the
// shell stops juxd and takes the bed down.
//
//   jux_e2e_demo [--page-port N]   the page's port on this machine's loopback
//                                  (8780, or a free one when that is taken;
//                                  0: a free one)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/bed.h"
#include "tests/e2e/host_forward.h"

using namespace jux::e2e;

namespace {

constexpr int kPagePort = 8780;

// A line of the banner's list of commands: the command after two blanks,
// its description from the 37th column, or two blanks after a longer one.
std::string row(const std::string& cmd, const std::string& what) {
  if (what.empty()) return "  " + cmd + "\n";
  size_t pad = cmd.size() < 33 ? 34 - cmd.size() : 2;
  return "  " + cmd + std::string(pad, ' ') + what + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int pagePort = kPagePort;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--page-port") == 0 && i + 1 < argc) {
      pagePort = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "demo: неизвестный аргумент %s (есть только --page-port N)\n", argv[i]);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "demo: нужны права root (сетевые пространства имён, TUN)\n");
    return 1;
  }
  Bed& bed = Bed::Get();
  if (auto s = bed.Up(); !s) {
    std::fprintf(stderr, "demo: стенд не поднялся: %s\n", s.error().Message().c_str());
    bed.Down();
    return 1;
  }
  bed.SetSubscription(bed.WireGuardLink("Финляндия WireGuard") + "\n" +
                      bed.AmneziaLink("Эстония AmneziaWG") + "\n" +
                      Bed::VlessTcpLink("Германия VLESS") + "\n" +
                      Bed::VlessTlsLink("Германия VLESS TLS") + "\n" +
                      Bed::VlessWsLink("Нидерланды VLESS WS") + "\n" +
                      Bed::TrojanLink("Швеция Trojan") + "\n" +
                      Bed::SSLink("Польша Shadowsocks") + "\n" +
                      bed.HysteriaLink("Норвегия Hysteria2") + "\n");
  int code = 0;
  {
    Juxd j("demo");
    j.SetServiceEnv({{"JUX_WEBUI", "1"}});
    if (auto s = j.Start(); !s) {
      std::fprintf(stderr, "demo: %s\n", s.error().Message().c_str());
      bed.Down();
      return 1;
    }
    auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "демо"});
    std::fputs(t.out.c_str(), stdout);
    std::fputs(t.err.c_str(), stderr);

    // The page is juxd's, inside the client namespace; a browser of this
    // machine reaches it through a port of the machine's own loopback.
    const std::string api = "127.0.0.1:8777";
    auto forward = HostForward::Start(bed, pagePort, api);
    if (!forward && pagePort != 0) forward = HostForward::Start(bed, 0, api);
    std::string page;
    if (forward) {
      page = fmt::format(
          "Веб-страница службы — откройте в браузере этой машины (вход уже выполнен):\n"
          "  http://127.0.0.1:{port}/#token={token}\n"
          "  (порт {port} этой машины ведёт к {api} пространства клиента, где её\n"
          "  адрес http://{api}/#token=…; токен новый при каждом запуске; с другой\n"
          "  машины — через ssh -L {port}:127.0.0.1:{port} по той же ссылке)\n",
          fmt::arg("port", (*forward)->Port()), fmt::arg("api", api), fmt::arg("token", j.Token()));
    } else {
      page = fmt::format("Веб-страница службы недоступна снаружи: {}\n", forward.error().Message());
    }

    std::string env;
    for (const auto& [k, v] : j.Env()) env += fmt::format(" {}='{}'", k, v);
    std::string bin = std::filesystem::path(JUXCTL_BIN).parent_path().string();
    const std::string token = "\"X-Jux-Token: $(cat $JUX_STATE_DIR/ui-token)\"";
    std::string list = "Команды:\n";
    list += row("juxctl status", "состояние службы");
    list += row("juxctl servers", "серверы подписки");
    list += row("juxctl list", "подключения: WireGuard, AmneziaWG, VLESS,");
    list += row("", "Trojan, Shadowsocks, Hysteria2");
    list += row("curl -s -X POST -H " + token + " \\", "");
    list += row("     -d '{\"auto\":true}' http://" + api + "/api/connect", "");
    list += row(fmt::format("curl -s http://{}/ip", kWebIP),
                fmt::format("кого видит интернет: узел {}", kNodeIP));
    list += row("", fmt::format("через туннель, вы {} мимо него", kClientIP));
    list += row(fmt::format("curl -s http://{}/", kWebName), "по имени, через DNS туннеля");
    list += row(fmt::format("juxctl split --on --add {}/32", kWeb3IP), "сплит-туннель");
    list += row("juxctl doctor", "проверка по звеньям");
    list += row("curl -s -H " + token + " \\", "");
    list += row("     http://" + api + "/api/logs", "журнал службы");
    std::fputs(fmt::format("\n"
                           "Стенд JUX: вы в сетевом пространстве клиента {}; juxd уже запущен и "
                           "вошёл.\n"
                           "{}{}"
                           "Выход из оболочки останавливает juxd и снимает стенд.\n\n",
                           bed.ClientNs(), page, list)
                   .c_str(),
               stdout);
    std::fflush(stdout);
    code = std::system(fmt::format("ip netns exec {} env PATH='{}:/usr/sbin:/usr/bin:/sbin:/bin'{} "
                                   "PS1='(jux-demo) \\w# ' bash --norc -i",
                                   bed.ClientNs(), bin, env)
                           .c_str());
    if (forward) forward->reset();
    (void)j.Stop(SIGTERM);
  }
  bed.Down();
  return code == 0 ? 0 : 1;
}
