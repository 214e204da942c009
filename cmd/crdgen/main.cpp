// Writes the service group's CustomResourceDefinitions into a folder:
//   jobwarden-crdgen deploy/crds
#include <cstdio>
#include <fstream>
#include <string>

#include "cmd/crdgen/crds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  for (const auto& crd : jw::crdgen::BuildCrds()) {
    const std::string path = std::string(argv[1]) + "/" + crd.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << jw::crdgen::FileText(crd.document);
    // Flushing here makes buffered write errors show before the stream is destroyed, and it also
    // catches a failed open, such as a missing folder. Files written earlier in the loop stay in
    // place.
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
