// The presentation engine of the simulated second CPU: calls, clients,
// families and the reply path.
#include "sim/cpu1/pe_engine.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "sim/cpu1/engine.h"

namespace qxsim::cpu1 {

namespace {

std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
std::map<uint8_t, PeFamilyFactory>& family_factories() {
    static std::map<uint8_t, PeFamilyFactory> f;
    return f;
}

std::atomic<uint32_t> g_nextObject{0x100};

}  // namespace

bool pe_register_family(uint8_t family, PeFamilyFactory factory) {
    std::lock_guard<std::mutex> g(registry_lock());
    family_factories()[family] = std::move(factory);
    return true;
}

// --- replies ------------------------------------------------------------------------

struct PeReply::State {
    std::mutex lock;
    bool answered = false;
    size_t count = 0;
    PeEngine* pe = nullptr;  // cleared when the engine stops
    std::thread::id loop;
    std::function<void(uint16_t, Bytes)> answer;
};

void PeReply::operator()(std::vector<uint32_t> words) const {
    if (!state_) return;
    std::unique_lock<std::mutex> g(state_->lock);
    if (state_->answered || !state_->pe) return;
    state_->answered = true;
    words.resize(state_->count, 0);
    Bytes bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) put32(&bytes[4 * i], words[i]);
    auto answer = std::move(state_->answer);
    PeEngine* pe = state_->pe;
    bool onLoop = std::this_thread::get_id() == state_->loop;
    g.unlock();
    if (onLoop)
        answer(0, std::move(bytes));
    else
        pe->run([answer, bytes = std::move(bytes)]() mutable { answer(0, std::move(bytes)); });
}

void PeReply::refuse(uint16_t status) const {
    if (!state_) return;
    std::unique_lock<std::mutex> g(state_->lock);
    if (state_->answered || !state_->pe) return;
    state_->answered = true;
    auto answer = std::move(state_->answer);
    PeEngine* pe = state_->pe;
    bool onLoop = std::this_thread::get_id() == state_->loop;
    g.unlock();
    if (onLoop)
        answer(status, {});
    else
        pe->run([answer, status] { answer(status, {}); });
}

bool PeReply::answered() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->answered;
}

// --- the engine ---------------------------------------------------------------------

struct PeEngine::Impl {
    std::map<uint8_t, std::unique_ptr<PeFamily>> families;
};

PeEngine::PeEngine(Engine& engine) : engine_(engine), impl_(std::make_unique<Impl>()) {
    std::lock_guard<std::mutex> g(registry_lock());
    for (auto& [family, make] : family_factories())
        if (auto f = make()) impl_->families[family] = std::move(f);
}

PeEngine::~PeEngine() = default;

uint32_t PeEngine::new_object_id() {
    return g_nextObject.fetch_add(1);
}

void PeEngine::run(std::function<void()> fn) {
    engine_.post(std::move(fn));
}

void PeEngine::post_event(uint32_t, uint32_t, uint16_t, std::vector<uint8_t>, uint32_t) {}

bool PeEngine::client_open(uint32_t) const {
    return false;
}
uint8_t PeEngine::client_process(uint32_t) const {
    return 0;
}
uint32_t PeEngine::client_audio_service(uint32_t) const {
    return 0;
}
bool PeEngine::buffer_take(uint32_t, std::vector<uint8_t>*, size_t) {
    return false;
}
bool PeEngine::buffer_known(uint32_t) const {
    return false;
}

void PeEngine::journal(const std::string& line) {
    engine_.journal(line);
}
void PeEngine::violation(const std::string& what) {
    engine_.violation(what);
}

void PeEngine::serve(uint16_t fn, const Bytes& params, uint8_t process,
                     std::function<void(uint16_t, Bytes)> answer) {
    (void)process;
    auto st = std::make_shared<PeReply::State>();
    st->pe = this;
    st->loop = std::this_thread::get_id();
    st->count = params.size() / 4;
    st->answer = std::move(answer);
    PeReply reply;
    reply.state_ = st;
    std::vector<uint32_t> words(params.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = get32(&params[4 * i]);
    auto fam = impl_->families.find(static_cast<uint8_t>(fn >> 8));
    if (fam != impl_->families.end()) {
        PeCall c;
        c.id = fn;
        c.process = process;
        c.words = words;
        fam->second->call(*this, c, reply);
        return;
    }
    if ((fn >> 8) > 7) return reply.refuse(2);  // no such call: "unknown function"
    std::fill(words.begin(), words.end(), 0);
    reply(words);
}

bool PeEngine::command(const std::vector<std::string>& t,
                       const std::function<void(const std::string&)>& done) {
    for (auto& [id, f] : impl_->families)
        if (f->command(*this, t, done)) return true;
    return false;
}

void PeEngine::process_gone(uint8_t) {}

void PeEngine::stop() {
    for (auto& [id, f] : impl_->families) f->stop();
}

}  // namespace qxsim::cpu1
