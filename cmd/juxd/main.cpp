// juxd: the tunnel service.
#include <cstdio>

#include "lib/base/log.h"

int main(int argc, char** argv) {
  base::Logf("juxd: служба запускается");
  return 0;
}
