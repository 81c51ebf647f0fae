// The simulated optical drive as the board tools see it (qx-board disc,
// qx-board flashless; tests use the same calls).
//
// The drive's state lives in DIR/drive/ and is shared by every process:
//   state      "key=value" lines: tray=open|closed, disc=0|1, image=PATH,
//              profile=cd|dvd|bd|0xNNNN, cd=audio|data1|data2|xa1|xa2|mixed,
//              blank=0|1, locked=0|1, blocklen=N, book=N, layers=N, bdtype=O|W|R,
//              vendor=TEXT, diag=0|1
//   faults     "key=value" lines: notready=N (the next N commands answer 2/04/01),
//              attention=N (6/28/00), bad=LBA,LBA (3/11/00), ioctl_fail=0xNNNN
//              (that request fails with EIO), slow_ms=N, door_bit_wrong=1,
//              check_eio=1 (a check condition answers -1/EIO instead of 0),
//              fail_op=0xNN (commands of that operation code answer 5/24/00)
//   variable   the drive's waiting variable block (GET EVENT reports F0 01)
//   firmware/  the firmware blocks written with vendor commands F7/FA
//   generation the count of the changes to state, faults and the journal
// DIR/journal/drive gets one line per command; drive_clear_journal empties it.
// A drive keeps its image and its journal open and its state in memory until
// the count moves (an insert, for one): an image file that is replaced or
// changes its size is read from the next insert on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxsim {

// Makes DIR/drive/ (an empty drive with the tray closed) when it is missing.
bool drive_make(const std::string& dir, std::string* err);
// Puts IMAGE in the drive and closes the tray. Options: "profile=cd|dvd|bd|0xN",
// "cd=audio|data1|data2|xa1|xa2|mixed", "blank", and any other key=value of the state.
bool drive_insert(const std::string& dir, const std::string& image, const std::vector<std::string>& options,
                  std::string* err);
bool drive_eject(const std::string& dir, std::string* err);  // tray open, no disc
bool drive_close(const std::string& dir, std::string* err);  // tray closed
// The state as "key=value" lines.
std::string drive_state_text(const std::string& dir);
// Sets fault items "key=value" ("clear" removes them all).
bool drive_fault(const std::string& dir, const std::vector<std::string>& items, std::string* err);
// Makes FILE's bytes the drive's waiting variable block.
bool drive_variable(const std::string& dir, const std::string& file, std::string* err);
// The firmware blocks the drive received, in order.
std::vector<std::vector<uint8_t>> drive_firmware_blocks(const std::string& dir);
// The drive's journal ("" when none).
std::string drive_journal(const std::string& dir);
// Removes the drive's journal; the next command begins a new one.
bool drive_clear_journal(const std::string& dir);

// Records of the "flashless_data" partition, decoded on their own.
struct FlashlessRecord {
    uint32_t block = 0;  // erase block of the partition where it starts
    uint32_t type = 0;   // 1 image, 2 variable data
    uint32_t eraseSize = 0;
    std::vector<uint8_t> data;
    bool restZero = true;  // the bytes after the trailer up to the end of the block(s) are 0
};
// Decodes a record at the start of BLOCK from the partition's bytes; false when
// none is there (why in *err).
bool flashless_decode(const uint8_t* part, size_t partSize, uint32_t eraseSize, uint32_t block, uint32_t maxBlocks,
                      FlashlessRecord* out, std::string* err);
// The partition's bytes and erase size read from the board's NAND store.
bool flashless_read_partition(const std::string& dir, std::vector<uint8_t>* bytes, uint32_t* eraseSize,
                              std::string* err);
// One line per block of the partition's first 32 blocks: the record there or "-".
std::string flashless_report(const std::string& dir, std::string* err);

}  // namespace qxsim
