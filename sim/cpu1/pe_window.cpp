// What the engine's families reach of the second CPU beyond the engine: the
// shared-memory window's blocks and the board directory.
#include "sim/cpu1/engine.h"
#include "sim/cpu1/pe_engine.h"
#include "sim/cpu1/shm_side.h"

namespace qxsim::cpu1 {

bool PeEngine::window_block(uint32_t handle, uint8_t** data, uint32_t* size) {
    auto& shm = engine_.shm_;
    const ShmBlock* b = shm && shm->base && handle ? shm->find(handle) : nullptr;
    if (!b) return false;
    *data = shm->base + b->offset;
    *size = b->size;
    return true;
}

uint32_t PeEngine::window_alloc(uint32_t size) {
    auto& shm = engine_.shm_;
    if (!shm || !shm->base) return 0;
    const ShmBlock* b = shm->pools[0].alloc(shm->base, size, shm->nextHandle);
    if (!b) return 0;
    shm->nextHandle += 2;
    engine_.journal(fmt("shm: block %#x of %u bytes at %#x", b->handle, size, b->offset));
    return b->handle;
}

const std::string& PeEngine::board_dir() const {
    return engine_.dir_;
}

}  // namespace qxsim::cpu1
