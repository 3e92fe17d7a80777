// `make demo`: the end-to-end bed for a person. It brings the bed up, starts
// juxd in the client namespace, signs it in to the bed's site, and leaves the
// user in a shell of that namespace with juxctl at hand. Leaving the shell
// stops juxd and takes the bed down.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "tests/e2e/bed.h"

using namespace jux::e2e;

int main() {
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
    if (auto s = j.Start(); !s) {
      std::fprintf(stderr, "demo: %s\n", s.error().Message().c_str());
      bed.Down();
      return 1;
    }
    auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "демо"});
    std::fputs(t.out.c_str(), stdout);
    std::fputs(t.err.c_str(), stderr);

    std::string env;
    for (const auto& [k, v] : j.Env()) env += fmt::format(" {}='{}'", k, v);
    std::string bin = std::filesystem::path(JUXCTL_BIN).parent_path().string();
    std::fputs(fmt::format(
                   "\n"
                   "Стенд JUX: вы в сетевом пространстве клиента {ns}; juxd уже запущен и вошёл.\n"
                   "  juxctl status                     состояние службы\n"
                   "  curl -s -X POST -H \"X-Jux-Token: $(cat $JUX_STATE_DIR/ui-token)\" \\\n"
                   "       -d '{{\"auto\":true}}' http://127.0.0.1:8777/api/connect\n"
                   "  curl -s http://{web}/ip   кого видит интернет: узел {node}\n"
                   "                                    через туннель, вы {me} мимо него\n"
                   "  curl -s http://{name}/            по имени, через DNS туннеля\n"
                   "  juxctl split --on --add {web3}/32  сплит-туннель\n"
                   "  juxctl doctor                     проверка по звеньям\n"
                   "  curl -s -H \"X-Jux-Token: $(cat $JUX_STATE_DIR/ui-token)\" \\\n"
                   "       http://127.0.0.1:8777/api/logs    журнал службы\n"
                   "Выход из оболочки останавливает juxd и снимает стенд.\n\n",
                   fmt::arg("ns", bed.ClientNs()), fmt::arg("web", kWebIP),
                   fmt::arg("node", kNodeIP), fmt::arg("me", kClientIP),
                   fmt::arg("name", kWebName),
                   fmt::arg("web3", kWeb3IP))
                   .c_str(),
               stdout);
    std::fflush(stdout);
    code = std::system(fmt::format("ip netns exec {} env PATH='{}:/usr/sbin:/usr/bin:/sbin:/bin'{} "
                                   "PS1='(jux-demo) \\w# ' bash --norc -i",
                                   bed.ClientNs(), bin, env)
                           .c_str());
    (void)j.Stop(SIGTERM);
  }
  bed.Down();
  return code == 0 ? 0 : 1;
}
