// juxctl: the control tool.
#include <cstdio>
#include <string_view>

static const char kUsage[] =
    "использование: juxctl <команда> [флаги]\n"
    "\n"
    "команды:\n"
    "  login     войти на сайт\n"
    "  servers   список серверов подписки\n"
    "  list      профили подписки\n"
    "  probe     проверить серверы\n"
    "  run       запустить профиль через локальный SOCKS-порт\n"
    "  net       сведения о сети\n"
    "  telemetry включить или выключить телеметрию\n"
    "  status    состояние службы\n"
    "  split     правила раздельного туннеля\n"
    "  doctor    проверить и починить сеть\n"
    "  version   версия\n"
    "  help      эта справка\n";

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "ошибка: неизвестная команда %s\n", argv[1]);
  return 1;
}
