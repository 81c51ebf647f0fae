/*
 * Serves audio converter commands: each PE_DevRpc_* handler in PE_DevRpcTable unpacks
 * little-endian argument words through serve, calls the matching QX_PE_Dev* function and writes
 * its status back as the block's last word. The QX_PE_Dev* functions accept only ids 0 and 1,
 * print a trace line and pass on to a PE_DevLayer_* function. The layer hands each command to the
 * one registered callback, or answers with PE_DevLayer_Status when none is set. The callback pair
 * and the two ADAC configuration blocks are shared between server threads under g_devLock, and
 * PE_DevLayer_Init resolves PE_DevTable rows to bus device ids.
 */
#include "pe/pe_dev.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "bus/i2c_api.h"
#include "bus/spi_api.h"
#include "osal/byte_order.h"

namespace {

// Handlers run on up to 16 server threads at once: the callback pair and the
// configuration blocks are read and written under this lock.
std::mutex g_devLock;
// Replaced by QX_PE_DevRegisterCallback, where the last registration wins and one pair serves the
// whole process whatever context registered it; while null, every layer command falls back to
// PE_DevLayer_Status.
QX_PE_DevCallback g_callback = nullptr;
void* g_callbackUser = nullptr;
// One block per converter id (0 or 1); PE_DevLayer_SetAdacConfig and PE_DevLayer_GetAdacConfig
// copy a whole block under the lock, so a reader never sees one half-written.
uint32_t g_adacConfig[2][QX_PE_DEV_CONFIG_WORDS] = {};

// A row of the board's converters: present mark (-1 absent), a word not used
// here, the device id found at init, the name, the bus kind (0 I2C, 1 SPI).
struct DevRow {
    int32_t present;
    int32_t unused;
    int32_t deviceId;
    const char* name;
    int32_t bus;
};
// This board has no converters reachable from this CPU.
DevRow* const kNoRows = nullptr;
// With no rows and a row count of 0, PE_DevLayer_Init loops zero times and returns 1, and
// PE_DevLayer_Status answers -1 for every id because id >= 0 always holds.
DevRow* PE_DevTable = kNoRows;
size_t g_devRows = 0;

// The layer's answer for a command: the callback's when one is registered,
// else the fallback status.
int32_t dev_command(uint32_t command, uint32_t id, const uint32_t* args) {
    // The pair is copied under the lock and called outside it: a callback that registers again
    // would otherwise lock the non-recursive mutex twice, and other server threads would stall for
    // the whole call.
    QX_PE_DevCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lk(g_devLock);
        cb = g_callback;
        user = g_callbackUser;
    }
    if (cb) return cb(command, args, user);
    // Without a callback the command is not carried out; only the status for that id comes back.
    return PE_DevLayer_Status(id);
}

// Also bounds the index into g_adacConfig, which has exactly two rows.
bool good_id(uint32_t id) { return id == 0 || id == 1; }

// The handler shared by all commands: argc argument words, then the result word.
template <size_t Argc, typename Fn>
int serve(uint16_t* status, void* parameters, uint8_t* length, Fn fn) {
    if (!status || !parameters || !length) return -1;
    // For Argc 2 the block is 12 bytes: the id and one argument, then the result word at bytes 8
    // to 11.
    constexpr size_t kBlock = (Argc + 1) * 4;
    // Bytes the caller sent beyond the block are left untouched and never read.
    const size_t in = *length < kBlock ? *length : kBlock;
    if (in < Argc * 4) {  // the argument words are not all there: nothing is done
        *status = QX_CC_RPC_STATUS_FAILED;
        return 0;
    }
    // Working on a zeroed local copy keeps every read within the bytes the caller sent and lets
    // get_le32 read words the caller's buffer does not hold as zero.
    uint8_t local[kBlock] = {};
    std::memcpy(local, parameters, in);
    uint32_t w[Argc + 1];
    // Reads the result slot as well; the lambdas look only at the argument words.
    for (size_t i = 0; i <= Argc; ++i) w[i] = qx::get_le32(local + 4 * i);
    qx::put_le32(local + 4 * Argc, static_cast<uint32_t>(fn(w)));
    std::memcpy(parameters, local, in);
    *status = QX_CC_RPC_STATUS_OK;
    return 0;
}

}  // namespace

// Each handler's word count matches its QX_PE_Dev* parameters, e.g. SetSampleFreq takes w[0] as id
// and w[1] as frequency and answers in word 2; the last int parameter is not used.
int PE_DevRpc_SetSampleFreq(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<2>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetSampleFreq(w[0], w[1]); });
}
int PE_DevRpc_SetDataFmt(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<3>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetDataFmt(w[0], w[1], w[2]); });
}
int PE_DevRpc_SwitchInput(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<2>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSwitchInput(w[0], w[1]); });
}
int PE_DevRpc_SetMute(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<2>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetMute(w[0], w[1]); });
}
int PE_DevRpc_SetAttenuation(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<3>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetAttenuation(w[0], w[1], w[2]); });
}
int PE_DevRpc_SetPowerUp(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<3>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetPowerUp(w[0], w[1], w[2]); });
}
int PE_DevRpc_SetOutputPhase(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<2>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetOutputPhase(w[0], w[1]); });
}
int PE_DevRpc_SetLRClkPolarity(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<2>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetLRClkPolarity(w[0], w[1]); });
}
int PE_DevRpc_SetBClkPolarity(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<2>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetBClkPolarity(w[0], w[1]); });
}
int PE_DevRpc_SetDeemphasis(uint16_t* s, void* p, uint8_t* l, int) {
    return serve<3>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSetDeemphasis(w[0], w[1], w[2]); });
}
int PE_DevRpc_SyncAdac(uint16_t* s, void* p, uint8_t* l, int) {
    // The 14 words go over as one block: word 13 is the converter id, checked before the block is
    // stored.
    return serve<14>(s, p, l, [](const uint32_t* w) { return QX_PE_DevSyncAdac(w); });
}

// Eleven commands and the end marker make the twelve entries.
const QX_CC_RpcFuncEntry PE_DevRpcTable[12] = {
    {QX_PE_DEV_CMD_SET_SAMPLE_FREQ, PE_DevRpc_SetSampleFreq},
    {QX_PE_DEV_CMD_SET_DATA_FMT, PE_DevRpc_SetDataFmt},
    {QX_PE_DEV_CMD_SWITCH_INPUT, PE_DevRpc_SwitchInput},
    {QX_PE_DEV_CMD_SET_MUTE, PE_DevRpc_SetMute},
    {QX_PE_DEV_CMD_SET_ATTENUATION, PE_DevRpc_SetAttenuation},
    {QX_PE_DEV_CMD_SET_POWER_UP, PE_DevRpc_SetPowerUp},
    {QX_PE_DEV_CMD_SET_OUTPUT_PHASE, PE_DevRpc_SetOutputPhase},
    {QX_PE_DEV_CMD_SET_LRCLK_POLARITY, PE_DevRpc_SetLRClkPolarity},
    {QX_PE_DEV_CMD_SET_BCLK_POLARITY, PE_DevRpc_SetBClkPolarity},
    {QX_PE_DEV_CMD_SET_DEEMPHASIS, PE_DevRpc_SetDeemphasis},
    {QX_PE_DEV_CMD_SYNC_ADAC, PE_DevRpc_SyncAdac},
    {QX_CC_RPC_TABLE_END, nullptr},
};

// Device functions.

#define PE_DEV_CHECK(id) \
    if (!good_id(id)) return QX_ERR_BAD_ARGUMENT

// Each device function rejects a bad id before tracing, then passes the layer's int32 answer
// through the cast unchanged, so a layer success of 1 is returned as 1.
QX_Status QX_PE_DevSetSampleFreq(uint32_t id, uint32_t freq) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Freq: %d\n", __func__, static_cast<int>(id), static_cast<int>(freq));
    return static_cast<QX_Status>(PE_DevLayer_SetSampleFreq(id, freq));
}
QX_Status QX_PE_DevSetDataFmt(uint32_t id, uint32_t bw, uint32_t mode) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, BW: %d, Mode: %d\n", __func__, static_cast<int>(id), static_cast<int>(bw),
                static_cast<int>(mode));
    return static_cast<QX_Status>(PE_DevLayer_SetDataFmt(id, bw, mode));
}
QX_Status QX_PE_DevSwitchInput(uint32_t id, uint32_t input) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Input: %d\n", __func__, static_cast<int>(id), static_cast<int>(input));
    return static_cast<QX_Status>(PE_DevLayer_SwitchInput(id, input));
}
QX_Status QX_PE_DevSetMute(uint32_t id, uint32_t mute) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Mute: %d\n", __func__, static_cast<int>(id), static_cast<int>(mute));
    return static_cast<QX_Status>(PE_DevLayer_SetMute(id, mute));
}
QX_Status QX_PE_DevSetAttenuation(uint32_t id, uint32_t channel, uint32_t level) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Channel: %d, Level: %d\n", __func__, static_cast<int>(id), static_cast<int>(channel),
                static_cast<int>(level));
    return static_cast<QX_Status>(PE_DevLayer_SetAttenuation(id, channel, level));
}
QX_Status QX_PE_DevSetPowerUp(uint32_t id, uint32_t dacNum, uint32_t flag) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, DacNum: %d, Flag: %d\n", __func__, static_cast<int>(id), static_cast<int>(dacNum),
                static_cast<int>(flag));
    return static_cast<QX_Status>(PE_DevLayer_SetPowerUp(id, dacNum, flag));
}
QX_Status QX_PE_DevSetOutputPhase(uint32_t id, uint32_t phase) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Phase: %d\n", __func__, static_cast<int>(id), static_cast<int>(phase));
    return static_cast<QX_Status>(PE_DevLayer_SetOutputPhase(id, phase));
}
QX_Status QX_PE_DevSetLRClkPolarity(uint32_t id, uint32_t polarity) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Polarity: %d\n", __func__, static_cast<int>(id), static_cast<int>(polarity));
    return static_cast<QX_Status>(PE_DevLayer_SetLRClkPolarity(id, polarity));
}
QX_Status QX_PE_DevSetBClkPolarity(uint32_t id, uint32_t polarity) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Polarity: %d\n", __func__, static_cast<int>(id), static_cast<int>(polarity));
    return static_cast<QX_Status>(PE_DevLayer_SetBClkPolarity(id, polarity));
}
QX_Status QX_PE_DevSetDeemphasis(uint32_t id, uint32_t flag, uint32_t freq) {
    PE_DEV_CHECK(id);
    std::printf("%s->Id: %d, Deemp Flag: %d, Freq: %d\n", __func__, static_cast<int>(id), static_cast<int>(flag),
                static_cast<int>(freq));
    return static_cast<QX_Status>(PE_DevLayer_SetDeemphasis(id, flag, freq));
}

// The id is the last word while the layer stores the block starting at word 0.
QX_Status QX_PE_DevSyncAdac(const uint32_t block[14]) {
    if (!block || !good_id(block[13])) return QX_ERR_BAD_ARGUMENT;
    std::printf("%s->Id: %d\n", __func__, static_cast<int>(block[13]));
    return static_cast<QX_Status>(PE_DevLayer_SetAdacConfig(block[13], block));
}

QX_Status QX_PE_DevInit(void) { return static_cast<QX_Status>(PE_DevLayer_Init()); }

// Only the layer's 1 becomes QX_OK; its -2 for a null callback is returned cast as a status.
QX_Status QX_PE_RegisterDevCallback(QX_PE_Context context, QX_PE_DevCallback callback, void* user) {
    if (!PE_ContextValid(context)) return QX_ERR_BAD_ARGUMENT;
    QX_ASSERT(callback != nullptr);
    int32_t r = QX_PE_DevRegisterCallback(callback, user);
    return r == 1 ? QX_OK : static_cast<QX_Status>(r);
}

// The device layer.

int32_t QX_PE_DevRegisterCallback(QX_PE_DevCallback callback, void* user) {
    // -2 and no change for a null callback; otherwise the previous pair is replaced under the
    // lock.
    if (!callback) return -2;
    std::lock_guard<std::mutex> lk(g_devLock);
    g_callback = callback;
    g_callbackUser = user;
    return 1;
}

// A row marked -1 gets device id -1 and is skipped; bus 1 looks the name up on SPI, bus 0 on I2C,
// any other bus stops with -3. A lookup below 0 is stored and stops with -1, leaving later rows as
// they were; 1 means every present row was looked up.
int32_t PE_DevLayer_Init(void) {
    for (size_t i = 0; i < g_devRows; ++i) {
        DevRow& r = PE_DevTable[i];
        if (r.present == -1) {
            r.deviceId = -1;
            continue;
        }
        int32_t found;
        if (r.bus == 1)
            found = SPI_FindDevice(r.name);
        else if (r.bus == 0)
            found = I2C_FindDeviceByName(r.name);
        else
            return -3;
        r.deviceId = found;
        if (found < 0) return -1;
    }
    return 1;
}

// -1 for a bad id, an id beyond the table or a device id below 1; any other case gives -3, so this
// never answers 1.
int32_t PE_DevLayer_Status(uint32_t id) {
    if (!good_id(id) || id >= g_devRows || PE_DevTable[id].deviceId < 1) return -1;
    return -3;
}

// -1 for a bad id is checked before -2 for a null out, and the copy is made under the lock.
int32_t PE_DevLayer_GetAdacConfig(uint32_t id, uint32_t out[13]) {
    if (!good_id(id)) return -1;
    if (!out) return -2;
    std::lock_guard<std::mutex> lk(g_devLock);
    std::memcpy(out, g_adacConfig[id], sizeof g_adacConfig[id]);
    return 1;
}

int32_t PE_DevLayer_SetAdacConfig(uint32_t id, const uint32_t block[13]) {
    if (!good_id(id)) return -1;
    if (!block) return -2;
    std::lock_guard<std::mutex> lk(g_devLock);
    std::memcpy(g_adacConfig[id], block, sizeof g_adacConfig[id]);
    return 1;
}

// Each layer setter packs the id first, then its arguments in call order, and passes the command
// code with them to the callback.
int32_t PE_DevLayer_SetSampleFreq(uint32_t id, uint32_t freq) {
    const uint32_t a[] = {id, freq};
    return dev_command(QX_PE_DEV_CMD_SET_SAMPLE_FREQ, id, a);
}
int32_t PE_DevLayer_SetDataFmt(uint32_t id, uint32_t bw, uint32_t mode) {
    const uint32_t a[] = {id, bw, mode};
    return dev_command(QX_PE_DEV_CMD_SET_DATA_FMT, id, a);
}
int32_t PE_DevLayer_SwitchInput(uint32_t id, uint32_t input) {
    const uint32_t a[] = {id, input};
    return dev_command(QX_PE_DEV_CMD_SWITCH_INPUT, id, a);
}
int32_t PE_DevLayer_SetMute(uint32_t id, uint32_t mute) {
    const uint32_t a[] = {id, mute};
    return dev_command(QX_PE_DEV_CMD_SET_MUTE, id, a);
}
int32_t PE_DevLayer_SetAttenuation(uint32_t id, uint32_t channel, uint32_t level) {
    const uint32_t a[] = {id, channel, level};
    return dev_command(QX_PE_DEV_CMD_SET_ATTENUATION, id, a);
}
int32_t PE_DevLayer_SetPowerUp(uint32_t id, uint32_t dacNum, uint32_t flag) {
    const uint32_t a[] = {id, dacNum, flag};
    return dev_command(QX_PE_DEV_CMD_SET_POWER_UP, id, a);
}
int32_t PE_DevLayer_SetOutputPhase(uint32_t id, uint32_t phase) {
    const uint32_t a[] = {id, phase};
    return dev_command(QX_PE_DEV_CMD_SET_OUTPUT_PHASE, id, a);
}
int32_t PE_DevLayer_SetLRClkPolarity(uint32_t id, uint32_t polarity) {
    const uint32_t a[] = {id, polarity};
    return dev_command(QX_PE_DEV_CMD_SET_LRCLK_POLARITY, id, a);
}
int32_t PE_DevLayer_SetBClkPolarity(uint32_t id, uint32_t polarity) {
    const uint32_t a[] = {id, polarity};
    return dev_command(QX_PE_DEV_CMD_SET_BCLK_POLARITY, id, a);
}
int32_t PE_DevLayer_SetDeemphasis(uint32_t id, uint32_t flag, uint32_t freq) {
    const uint32_t a[] = {id, flag, freq};
    return dev_command(QX_PE_DEV_CMD_SET_DEEMPHASIS, id, a);
}

// These return 1 without doing anything.
int32_t PE_DevLayer_Noop0(void) { return 1; }
int32_t PE_DevLayer_Noop1(uint32_t, uint32_t) { return 1; }
int32_t PE_DevLayer_Noop2(uint32_t, uint32_t) { return 1; }
int32_t PE_DevLayer_Noop3(uint32_t) { return 1; }
