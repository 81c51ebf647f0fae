// Image decoder agent: the engine calls of family 0x1.
//
// Shared blocks that the engine may read (a copied memory block) or fill (the
// decoded picture) go back to the allocator only after the engine has said
// that it let go of them: the destroy, release or remove call comes first and
// must succeed. An input block replaced by a later source is kept until the
// source is removed or the decoder destroyed, since the engine may still read
// it until then.
#include "pe/ImgDecAgent.h"

#include <cstring>
#include <new>
#include <vector>

// Holds the handles of input blocks replaced by copy_in and of output blocks replaced by
// GetOutput; none of them is freed until free_retired runs, which only Destroy and a successful
// memory-kind RemoveSource call.
struct ImgDecAgent_Private {
    std::vector<QX_CC_ShmHandle> retired;  // replaced input and output blocks
};

namespace {

// Block layout of the set, remove and decode calls: word 0 remote id, 1 image kind, 2 source kind,
// 3 mode, 4 and 5 k1 and k2, 6 data buffer id, 7 shared block, 8 size, 9 result, 10 to 13 v1 to
// v4.
constexpr unsigned kSourceWords = 14;
// The result is not the last word of these blocks, so its index is passed to call() explicitly.
constexpr unsigned kSourceResult = 9;  // result word of the source calls

// A handle counts as valid only while it is non-null and carries IMGDEC_HANDLE_MAGIC; Destroy
// zeroes the magic before freeing the record.
bool valid(ImgDecAgent_Handle h) {
    return h && h->magic == IMGDEC_HANDLE_MAGIC;
}

// The transport status when the engine did not answer, else the block's
// result word.
QX_Status call(uint16_t id, uint32_t* block, uint8_t count, unsigned resultWord) {
    // Same order as PE_CallResult but with an explicit result word: a transport value other than
    // QX_PE_OK_DELIVERED (engine not reached, or an engine status ORed into it) is the status; a
    // failing rc with a clean delivery is returned as is; otherwise the reply's resultWord is the
    // answer.
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, block, count);
    if (rc != QX_OK || transport != static_cast<uint32_t>(QX_PE_OK_DELIVERED))
        return transport == static_cast<uint32_t>(QX_PE_OK_DELIVERED) ? rc
                                                                      : static_cast<QX_Status>(transport);
    return static_cast<QX_Status>(block[resultWord]);
}

// For calls that carry only the decoder id: word 0 the remote id, word 1 the result.
QX_Status simple_call(ImgDecAgent_Handle h, uint16_t id) {
    uint32_t b[2] = {h->remoteId, 0};
    return call(id, b, 2, 1);
}

// Zeroes the handle even when it was already 0, so repeated calls free a block at most once.
void free_block(QX_CC_ShmHandle* handle) {
    if (*handle) QX_CC_SHM_Free(handle);
    *handle = 0;
}

// Frees every retired block, then empties the list so no later call frees one twice.
void free_retired(ImgDecAgent_Handle h) {
    for (QX_CC_ShmHandle& b : h->priv->retired) free_block(&b);
    h->priv->retired.clear();
}

// A new shared block holding the caller's memory block; the earlier input
// block, if any, is kept aside. QX_ERR_BAD_ARGUMENT for size 0,
// QX_ERR_NO_MEMORY without a block.
QX_Status copy_in(ImgDecAgent_Handle h, const ImgDecAgent_SourceDesc* src) {
    QX_ASSERT(src->source != nullptr);
    // Size 0 is refused before any allocation, so the current input block is left as it was.
    if (src->size == 0) return QX_ERR_BAD_ARGUMENT;
    QX_CC_ShmHandle block = 0;
    void* at = QX_CC_SHM_Malloc(&block, src->size);
    // On allocation failure h->inputBlock is unchanged.
    if (!at) return QX_ERR_NO_MEMORY;
    std::memcpy(at, src->source, src->size);
    // The replaced block is retired, not freed, because the engine may still read it; two memory
    // SetSource calls leave the first block in the retired list and the second in inputBlock.
    if (h->inputBlock) h->priv->retired.push_back(h->inputBlock);
    h->inputBlock = block;
    return QX_OK;
}

}  // namespace

ImgDecAgent_Handle ImgDecAgent_Create(QX_PE_Context context, const ImgDecAgent_CreateRecord* record) {
    QX_ASSERT(record != nullptr);
    // Value-initialised, so inputBlock and outputBlock start at 0 and free_block skips them.
    auto* h = new (std::nothrow) ImgDecAgent_HandleRecord{};
    auto* priv = new (std::nothrow) ImgDecAgent_Private;
    QX_ASSERT(h != nullptr && priv != nullptr);
    h->magic = IMGDEC_HANDLE_MAGIC;
    h->priv = priv;
    // Word 0 goes out as 0 and comes back as the engine's id for the new decoder; word 4 is the
    // result.
    uint32_t b[5] = {0, record->imageKind, record->word1, record->word2, 0};
    if (call(QX_PE_RPC_IMGDEC_CREATE, b, 5, 4) != QX_OK) {
        // Nothing else was allocated yet, so freeing the two records undoes the whole create.
        delete priv;
        delete h;
        return nullptr;
    }
    h->remoteId = b[0];
    h->context = context;
    return h;
}

QX_Status ImgDecAgent_Destroy(ImgDecAgent_Handle h) {
    QX_ASSERT(valid(h));
    // A failed destroy returns at once and keeps the handle valid with all its blocks, since the
    // engine has not let go of them; the caller may retry.
    if (QX_Status r = simple_call(h, QX_PE_RPC_IMGDEC_DESTROY)) return r;
    // Only after the engine confirmed are the current output, the current input and all retired
    // blocks freed, then the magic cleared so valid() no longer accepts the record.
    free_block(&h->outputBlock);
    free_block(&h->inputBlock);
    free_retired(h);
    h->magic = 0;
    delete h->priv;
    delete h;
    return QX_OK;
}

QX_Status ImgDecAgent_SetSource(ImgDecAgent_Handle h, ImgDecAgent_SourceDesc* src, uint32_t mode) {
    QX_ASSERT(valid(h) && src != nullptr);
    // Words 6 to 13 start at 0 by aggregate initialisation; only the word for the chosen kind is
    // filled below.
    uint32_t b[kSourceWords] = {h->remoteId, src->imageKind, src->sourceKind, mode, src->k1, src->k2};
    // Only the low 16 bits choose the kind; the full value, flag bit 16 included, still goes to
    // the engine in word 2, so 0x10001 is handled as a memory block.
    switch (src->sourceKind & 0xFFFF) {
        case IMGDEC_SOURCE_DATA_BUFFER:
            QX_ASSERT(src->source != nullptr);
            b[6] = static_cast<QX_PE_DataBuffer>(src->source)->remoteId;
            break;
        case IMGDEC_SOURCE_MEMORY:
            if (QX_Status e = copy_in(h, src)) return e;
            // The new block stays as inputBlock even if the call below fails; remove or destroy
            // frees it later.
            b[7] = h->inputBlock;
            break;
        default:
            return QX_ERR_BAD_ARGUMENT;
    }
    b[8] = src->size;
    b[10] = src->v1;
    b[11] = src->v2;
    b[12] = src->v3;
    b[13] = src->v4;
    return call(QX_PE_RPC_IMGDEC_SET_SOURCE, b, kSourceWords, kSourceResult);
}

QX_Status ImgDecAgent_RemoveSource(ImgDecAgent_Handle h, ImgDecAgent_SourceDesc* src) {
    QX_ASSERT(valid(h) && src != nullptr);
    uint32_t b[kSourceWords] = {h->remoteId, src->imageKind, src->sourceKind, 0, src->k1, src->k2};
    const uint32_t kind = src->sourceKind & 0xFFFF;
    if (kind == IMGDEC_SOURCE_DATA_BUFFER) {
        QX_ASSERT(src->source != nullptr);
        b[6] = static_cast<QX_PE_DataBuffer>(src->source)->remoteId;
    } else if (kind == IMGDEC_SOURCE_MEMORY) {
        // For a memory source no block id is sent; an input block must only exist.
        QX_ASSERT(h->inputBlock != 0);
    } else {
        return QX_ERR_BAD_ARGUMENT;
    }
    QX_Status r = call(QX_PE_RPC_IMGDEC_REMOVE_SOURCE, b, kSourceWords, kSourceResult);
    // Blocks are freed only after the engine accepted the remove, and only for a memory source;
    // free_retired also frees output blocks that GetOutput retired.
    if (r == QX_OK && kind == IMGDEC_SOURCE_MEMORY) {
        free_block(&h->inputBlock);
        free_retired(h);
    }
    return r;
}

QX_Status ImgDecAgent_DecodeBlock(ImgDecAgent_Handle h, ImgDecAgent_SourceDesc* src, uint32_t mode) {
    // Unlike most calls here, a bad handle is returned as QX_ERR_BAD_ARGUMENT instead of stopping
    // the program.
    if (!valid(h)) return QX_ERR_BAD_ARGUMENT;
    QX_ASSERT(src != nullptr);
    const uint32_t kind = src->sourceKind & 0xFFFF;
    QX_ASSERT(kind != IMGDEC_SOURCE_DATA_BUFFER);
    if (kind != IMGDEC_SOURCE_MEMORY) return QX_ERR_BAD_ARGUMENT;
    // Each block is copied anew, retiring the previous copy as in SetSource.
    if (QX_Status e = copy_in(h, src)) return e;
    // Words 12 and 13 (v3, v4) go out as 0 in this call.
    uint32_t b[kSourceWords] = {h->remoteId, src->imageKind, src->sourceKind, mode, src->k1, src->k2,
                                0,           h->inputBlock,  src->size,       0,    src->v1, src->v2};
    QX_Status r = call(QX_PE_RPC_IMGDEC_DECODE_BLOCK, b, kSourceWords, kSourceResult);
    // Word 2 is the engine's word only in a delivered, successful reply; the
    // request's own source kind (1) stands there otherwise.
    if (r != QX_OK) return r;
    // When word 2 reads anything other than 1, the copy stays as inputBlock until remove, destroy
    // or the next copy retires it.
    if (b[2] == 1) free_block(&h->inputBlock);
    // The engine's words 1, 4 and 5 are written back into the caller's descriptor.
    src->imageKind = b[1];
    src->k1 = b[4];
    src->k2 = b[5];
    return QX_OK;
}

QX_Status ImgDecAgent_GetOutput(ImgDecAgent_Handle h, ImgDecAgent_OutputPicture* out) {
    QX_ASSERT(valid(h) && out != nullptr);
    // The reply puts the block handle in word 2, picture words in 1, 3 and 4, and the result in
    // word 5.
    uint32_t b[6] = {h->remoteId};
    if (QX_Status r = call(QX_PE_RPC_IMGDEC_GET_OUTPUT, b, 6, 5)) return r;
    // The previous picture is retired, not freed, as the engine may still hold it.
    if (h->outputBlock) h->priv->retired.push_back(h->outputBlock);
    // Stored before the address is checked, so a block whose address cannot be had is still freed
    // by release or destroy.
    h->outputBlock = b[2];
    QX_CC_ShmHandle block = b[2];
    // A zero handle in the reply gives a null address and QX_ERR_FAILED, with *out untouched.
    void* at = block ? QX_CC_SHM_GetAddr(&block) : nullptr;
    if (!at) return QX_ERR_FAILED;  // kept, and freed on release or destroy
    out->p1 = b[1];
    out->address = at;
    out->p3 = b[3];
    out->p4 = b[4];
    return QX_OK;
}

QX_Status ImgDecAgent_ReleaseOutput(ImgDecAgent_Handle h) {
    // Requires a held picture; a failed release keeps the block.
    QX_ASSERT(valid(h) && h->outputBlock != 0);
    if (QX_Status r = simple_call(h, QX_PE_RPC_IMGDEC_RELEASE_OUTPUT)) return r;
    free_block(&h->outputBlock);
    return QX_OK;
}

QX_Status ImgDecAgent_GetPictureInfo(ImgDecAgent_Handle h, ImgDecAgent_PictureInfo* info) {
    QX_ASSERT(valid(h) && info != nullptr);
    // Reply: format, width and height in words 1 to 3, result in word 4.
    uint32_t b[5] = {h->remoteId};
    if (QX_Status r = call(QX_PE_RPC_IMGDEC_GET_PICTURE_INFO, b, 5, 4)) return r;
    info->format = b[1];
    info->width = b[2];
    info->height = b[3];
    return QX_OK;
}

QX_Status ImgDecAgent_GetStatus(ImgDecAgent_Handle h, uint32_t* status) {
    QX_ASSERT(valid(h) && status != nullptr);
    // Reply: status in word 1, result in word 2.
    uint32_t b[3] = {h->remoteId};
    if (QX_Status r = call(QX_PE_RPC_IMGDEC_GET_STATUS, b, 3, 2)) return r;
    *status = b[1];
    return QX_OK;
}

QX_Status ImgDecAgent_Start(ImgDecAgent_Handle h) {
    QX_ASSERT(valid(h));
    return simple_call(h, QX_PE_RPC_IMGDEC_START);
}

QX_Status ImgDecAgent_EndOfInput(ImgDecAgent_Handle h) {
    // An invalid handle is returned as an error, not asserted.
    if (!valid(h)) return QX_ERR_BAD_ARGUMENT;
    return simple_call(h, QX_PE_RPC_IMGDEC_END_OF_INPUT);
}

QX_Status ImgDecAgent_Link(ImgDecAgent_Handle h, ImgDecAgent_Handle other, uint32_t value, uint32_t) {
    QX_ASSERT(valid(h) && valid(other));
    // The fourth parameter is not sent; word 3 is the result.
    uint32_t b[4] = {h->remoteId, other->remoteId, value, 0};
    return call(QX_PE_RPC_IMGDEC_LINK, b, 4, 3);
}

QX_Status ImgDecAgent_Call269(ImgDecAgent_Handle h) {
    QX_ASSERT(valid(h));
    return simple_call(h, QX_PE_RPC_IMGDEC_CALL269);
}

uint32_t ImgDecAgent_GetRemoteHandle(ImgDecAgent_Handle h) {
    QX_ASSERT(valid(h));
    return h->remoteId;
}

QX_Status ImgDecAgent_AddEventCallback(ImgDecAgent_Handle h, uint32_t event, QX_PE_EventCallback callback,
                                       void* user) {
    QX_ASSERT(valid(h));
    // The context is checked on each call, so a closed context gives QX_ERR_HANDLE before anything
    // is registered.
    if (!PE_ContextValid(h->context)) return QX_ERR_HANDLE;
    // Written as a subtraction so a large event cannot wrap the sum; event n registers engine
    // event QX_PE_EVENT_IMGDEC_BASE + n.
    if (event >= QX_PE_MAX_EVENTS - QX_PE_EVENT_IMGDEC_BASE) return QX_PE_ERR_BAD_EVENT;
    return PE_RegisterEventSource(h->context, h->remoteId, QX_PE_EVENT_IMGDEC_BASE + event, callback, user,
                                  nullptr);
}

QX_Status ImgDecAgent_RemoveEventCallback(ImgDecAgent_Handle h, uint32_t event,
                                          QX_PE_EventCallback callback) {
    QX_ASSERT(valid(h));
    if (!PE_ContextValid(h->context)) return QX_ERR_HANDLE;
    if (event >= QX_PE_MAX_EVENTS - QX_PE_EVENT_IMGDEC_BASE) return QX_PE_ERR_BAD_EVENT;
    return PE_UnregisterEventSource(h->context, h->remoteId, QX_PE_EVENT_IMGDEC_BASE + event, callback,
                                    nullptr, 0);
}
