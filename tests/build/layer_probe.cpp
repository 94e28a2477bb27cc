// A layer's code as its link check sees it, built only by check_layer_link.sh: a layer that
// names only the core, and (with DUORADIO_PROBE_UP) calls the board, a layer above it.
#include "sim/board/board.h"
#include "sim/core/elf_image.h"

namespace sim {

void layer_probe(const std::string& path) {
#ifdef DUORADIO_PROBE_UP
    Board board;
    board.load(path);
#else
    ElfImage::load(path);
#endif
}

}  // namespace sim
