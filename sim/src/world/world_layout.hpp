// The layout of the world file: every device, line owner, planned fault and
// log entry that the processes of one run share. Each process maps the same
// file, so the layout has fixed-width fields only, no pointers (places are
// offsets from the start of the file), and is the same on 32 and 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devsim {

inline constexpr char kWorldMagic[8] = {'d', 'e', 'v', 's', 'i', 'm', 'W', '1'};
inline constexpr uint32_t kWorldVersion = 15;

inline constexpr size_t kPathCapacity = 256;  // a device path with its terminating zero
inline constexpr size_t kNameCapacity = 32;   // GPIO_MAX_NAME_SIZE
// An I2C adapter's name, as the kernel's struct i2c_adapter holds it.
inline constexpr size_t kAdapterNameCapacity = 48;
inline constexpr size_t kMaxAdapters = 32;
inline constexpr size_t kMaxChips = 64;
inline constexpr size_t kMaxTraced = 64;
inline constexpr size_t kMaxReplayed = 64;
inline constexpr size_t kMaxSerialPaths = 8;
// The sysfs entries of one serial peer (serial_sysfs in the record below).
inline constexpr size_t kSerialSysfsBytes = 8192;
inline constexpr size_t kMaxFailures = 256;
inline constexpr size_t kMaxPollPlans = 64;
inline constexpr size_t kMaxReadbacks = 64;
inline constexpr size_t kMaxSerialLines = 16;
inline constexpr size_t kI2cAddresses = 128;     // seven-bit addresses
inline constexpr size_t kI2cAddressBits = 1024;  // ten-bit space, for nack/busy lists
inline constexpr uint32_t kMaxChipLines = 4096;

inline constexpr uint64_t kArenaSize = 64ull << 20;  // device memories, lines, snapshot
inline constexpr uint64_t kLogSize = 64ull << 20;    // the request log ring
// The paths that log records name by number: a table open-addressed by a
// hash of the path, so a record carries two bytes instead of the path.
inline constexpr size_t kLogPathSlots = 1024;
inline constexpr uint64_t kLogPathsSize = kLogPathSlots * kPathCapacity;
// Queues of GPIO events: one for each line request that detects edges and
// for each chip descriptor that watches line info, in every process.
inline constexpr size_t kMaxEventQueues = 256;
// The most a queue holds: 1024 edge events (64 lines x 16, the kernel's
// largest event buffer) of 48 bytes, or 32 line-info changes of 288.
inline constexpr size_t kEventQueueBytes = 1024 * 48;

struct DeviceRecord {
  uint64_t memory_offset;  // into the arena
  uint32_t memory_size;
  uint32_t pointer;  // the register pointer
  uint8_t present;
  uint8_t address_bytes;
  uint8_t model;  // played by a model in the model process, not by the memory
  uint8_t reserved[5];
};
static_assert(sizeof(DeviceRecord) == 24);

struct AdapterRecord {
  char path[kPathCapacity];
  char name[kAdapterNameCapacity];  // its sysfs name file, which i2cdetect -l lists
  uint64_t id;  // 0: free slot
  uint64_t funcs;
  int32_t nack_errno;
  uint32_t reserved;
  uint8_t nack[kI2cAddressBits / 8];
  uint8_t busy[kI2cAddressBits / 8];
  DeviceRecord devices[kI2cAddresses];
};

struct LineRecord {
  char name[kNameCapacity];
  char consumer[kNameCapacity];
  uint64_t holder_handle;  // id of the line handle that holds it, 0 for none
  uint64_t holder_start;   // the holder process's start time, against pid reuse
  uint32_t holder_pid;
  // Edge, drive, bias and event clock flags of the holding request, as the
  // GPIO_V2_LINE_FLAG_* bits (a v1 handle's drive and bias flags too).
  uint32_t held_flags;
  uint32_t debounce_us;  // the holding request's debounce period, 0 for none
  uint32_t line_seqno;   // edge events of this line since it was requested
  uint8_t requested;    // held by a line handle or a kernel driver
  uint8_t output;
  uint8_t active_low;
  // Kernels differ on whether a request without ACTIVE_LOW clears the line's
  // active-low flag; this says which kind this line behaves like.
  uint8_t request_clears_active_low;
  uint8_t driven_level;  // physical level an output drives
  // Physical level on an input: what the outside drives, else what a wire
  // from a held output gives, else the line's pull.
  uint8_t input_level;
  uint8_t watched;  // a model hears when the level it drives changes
  uint8_t outside_drive;  // the outside drives input_level: a bias does not move it
  // The line's pull (1 up, 0 down), which an input nothing drives sits at:
  // set by the configuration and by a request's pull-up or pull-down, the
  // last one winning; a released line keeps it.
  uint8_t pull;
  uint8_t wire_source;  // a wire joins this line to others, which it drives as an output
  // A wire joins this line to line wire_offset of chip wire_chip_id: while
  // that one is a held output, this one reads its level.
  uint8_t wired;
  uint8_t model_drives;  // what the line's model heard last: 1 it drives, 0 it drives nothing
  uint32_t wire_offset;
  uint64_t wire_chip_id;
};
static_assert(sizeof(LineRecord) == 120);

struct ChipRecord {
  char path[kPathCapacity];
  char name[kNameCapacity];
  char label[kNameCapacity];
  uint64_t id;            // 0: free slot
  uint64_t lines_offset;  // into the arena: line_count LineRecords
  uint32_t line_count;
  // Taken away (its driver unbound, its expander pulled out): the slot is
  // free (id 0) but keeps the chip and its lines for it to come back.
  uint32_t removed;
};

// A request as the world keeps it, by number: the log numbers the names it
// knows (log/request_names.hpp) and gives an ioctl or fcntl that it knows
// only by number a code of its own, with that number beside it.
struct RequestId {
  uint16_t code;
  uint16_t reserved;
  uint32_t number;
  friend constexpr bool operator==(RequestId a, RequestId b) {
    return a.code == b.code && a.number == b.number;
  }
};
static_assert(sizeof(RequestId) == 8);

struct FailureRecord {
  char path[kPathCapacity];
  RequestId request;
  int32_t err;
  int32_t times;
  int32_t after;
  int32_t reserved;
};

struct PollRecord {
  char path[kPathCapacity];
  int32_t revents;
  int32_t times;
};

struct ReadbackRecord {
  char path[kPathCapacity];
  uint32_t iflag, oflag, cflag, lflag;
  int32_t times;
  uint32_t armed;
};

// A queue of GPIO events that the kernel keeps for one open file: the edge
// events of a line request, or the line-info changes of a chip descriptor
// that watches lines. Any process may put events in; the file's own
// process reads them. Positions only grow and are taken modulo capacity.
inline constexpr uint32_t kEdgeEvents = 1;
inline constexpr uint32_t kLineInfoChanges = 2;     // of a chip descriptor watching with v2
inline constexpr uint32_t kEdgeEventsV1 = 3;        // of a v1 line event handle
inline constexpr uint32_t kLineInfoChangesV1 = 4;   // of a chip descriptor watching with v1

struct EventQueueRecord {
  uint64_t file_id;  // the request or chip file it belongs to; 0: free slot
  uint64_t owner_start;
  uint32_t owner_pid;
  uint32_t kind;
  uint32_t entry_size;
  uint32_t capacity;  // entries, a power of two
  uint64_t head;      // the next entry to read
  uint64_t tail;      // where the next entry goes
  uint32_t seqno;     // edge events of the whole request
  uint32_t num_lines;
  uint32_t chip_slot;  // the chip a watcher watches
  uint32_t v1_edges;   // the GPIOEVENT_REQUEST_* edges of a v1 event handle
  uint64_t chip_id;
  // The FIFO whose readiness stands for "events are queued": a process that
  // puts an event into an empty queue writes a byte into it.
  char fifo[kPathCapacity];
  uint8_t watched[kMaxChipLines / 8];  // a watcher's lines
  alignas(8) uint8_t data[kEventQueueBytes];
};
static_assert(sizeof(EventQueueRecord) == 72 + kPathCapacity + kMaxChipLines / 8 + kEventQueueBytes);

// A serial peer at the device path the program opens: the path opens (and
// stats) the peer's pty. `sysfs` holds what the simulated sysfs shows of the
// port, as records of a kind byte ('F' a file, 'L' a symbolic link), the
// path below /sys, a zero, the file's text or the link's target, a zero.
struct SerialPathRecord {
  char path[kPathCapacity];
  char target[kPathCapacity];
  uint32_t sysfs_len;
  uint32_t reserved;
  char sysfs[kSerialSysfsBytes];
};
static_assert(sizeof(SerialPathRecord) == 2 * kPathCapacity + 8 + kSerialSysfsBytes);

// A serial peer's line as its UART driver keeps it: the settings the
// program gave (a pty forces 8 data bits and no parity, so they are kept
// here), the modem lines (TIOCM_* bits: DTR and RTS the program's, CTS, DSR,
// CD and RI the far end's) and the interrupt counts of TIOCGICOUNT.
struct SerialRecord {
  char path[kPathCapacity];  // the program's end of the pty
  uint32_t in_use;
  uint32_t loopback;  // a loopback plug: RTS drives CTS, DTR drives DSR and CD
  uint32_t modem;     // TIOCM_* bits
  uint32_t settings_kept;  // the program has set them: `cflag` is its own
  uint32_t cflag;     // the program's c_cflag as it set it
  uint32_t counts[4];  // changes of CTS, DSR, RI (trailing edges) and CD
  uint32_t breaks;     // breaks the program sent
  uint32_t ospeed;     // the c_ospeed of its last TCSETS2 (0: the Bxxx code of `cflag`)
  uint32_t hooks;      // kSerialHook* bits: what the peer wants to hear of
  // Where the peer listens for what it wants to hear of (empty: nothing).
  char hooks_socket[kPathCapacity];
  // The adapter pulled out and plugged back: the pty the run began with
  // (what $DEVSIM_SERIAL_<NAME> names; `path` is the one of now), where the
  // peer takes the word to unplug and to plug back, whether it is plugged,
  // and the unplugs so far (an open file of an earlier generation is hung
  // up, as the kernel's tty is once its device has gone).
  char first_path[kPathCapacity];
  char plug_socket[kPathCapacity];
  uint32_t plugged;
  uint32_t generation;
  // A futex word, moved on by each change a TIOCMIWAIT waits for (a count,
  // an unplug); the open files of the line (a HUPCL line drops DTR and RTS
  // at the last close).
  uint32_t changes;
  uint32_t opens;
};
static_assert(sizeof(SerialRecord) == 4 * kPathCapacity + 64);

// What a serial peer's model wants to hear of (its hooks).
inline constexpr uint32_t kSerialHookLines = 1;     // the program's DTR and RTS changed
inline constexpr uint32_t kSerialHookSettings = 2;  // the program changed the line settings
inline constexpr uint32_t kSerialHookBreak = 4;     // the program sent a break

// Everything reset() puts back to the configured state.
struct WorldState {
  AdapterRecord adapters[kMaxAdapters];
  ChipRecord chips[kMaxChips];
  char traced[kMaxTraced][kPathCapacity];
  FailureRecord failures[kMaxFailures];
  PollRecord polls[kMaxPollPlans];
  ReadbackRecord readbacks[kMaxReadbacks];
  uint32_t traced_count;
  uint32_t failure_count;
  uint32_t poll_count;
  uint32_t readback_count;
  uint64_t arena_used;
  // Paths played from a recording by the replay process.
  char replayed[kMaxReplayed][kPathCapacity];
  uint32_t replayed_count;
  uint32_t reserved;
  // The device numbers each had on the board (major 0: not recorded).
  uint32_t replayed_major[kMaxReplayed];
  uint32_t replayed_minor[kMaxReplayed];
  SerialPathRecord serial_paths[kMaxSerialPaths];
  uint32_t serial_path_count;
  uint32_t reserved2;
  SerialRecord serial_lines[kMaxSerialLines];
};

// The log is a ring of variable-length records; positions only grow and are
// taken modulo the ring's size.
struct LogRing {
  uint64_t head;  // where the next record goes
  uint64_t tail;  // the oldest record
  uint64_t last;  // the newest record, for folding repeats
  uint64_t entries;
};

struct LogRecordHeader {
  uint32_t size;      // of the whole record, a multiple of 8; the top bit marks padding to the end
  uint32_t body_len;  // the compact body after this header (request_log.hpp)
  uint64_t time_ns;   // CLOCK_REALTIME when it was made (the first of folded repeats)
  uint32_t pid;       // of the process that made the request
  uint32_t repeats;
  uint16_t path;      // slot in the log's path table, or kInlinePath: the body carries it
  uint16_t request;   // the number of the request's name (request_names.hpp)
  int32_t descriptor;  // -1 for none (open)
};
static_assert(sizeof(LogRecordHeader) == 32 && offsetof(LogRecordHeader, time_ns) == 8 &&
              offsetof(LogRecordHeader, path) == 24 && offsetof(LogRecordHeader, descriptor) == 28);

// What the run keeps in its log: everything (the default), nothing, or the
// requests of one path and/or of one name; at most `keep` entries.
inline constexpr uint32_t kLogAll = 0;
inline constexpr uint32_t kLogOff = 1;

struct LogSettings {
  uint32_t mode;
  uint32_t reserved;
  uint64_t keep;  // the newest entries kept; 0: as many as the ring holds
  char path[kPathCapacity];        // empty: every path
  uint32_t by_request;  // 0: every request; else only `request`
  uint32_t reserved2;
  RequestId request;
};

struct WorldHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  uint64_t state_offset;
  uint64_t arena_offset;
  uint64_t log_offset;
  uint64_t file_size;
  // The world's lock: a futex word (world_file.cpp), in a slot of room.
  alignas(8) uint8_t lock[64];
  uint32_t active;  // non-zero while any path is simulated, traced or planned; read unlocked
  uint32_t reserved;
  uint64_t next_id;
  uint64_t snapshot_offset;  // into the arena; 0: nothing to go back to but emptiness
  uint64_t snapshot_arena_used;
  LogRing log;
  uint64_t clock_ns;  // the simulated clock that models read and tests advance
  // Where the model process listens (a Unix socket), empty without models.
  char model_socket[kPathCapacity];
  LogSettings log_settings;  // the run's choice: reset() keeps it
  // Where the replay process listens, empty without a recording to play.
  char replay_socket[kPathCapacity];
  uint64_t log_paths_offset;
  // Names the numbering of request names and field keys in log records: a
  // process whose library numbers them otherwise does not attach.
  uint64_t log_format;
  uint64_t events_offset;    // the event queues, kMaxEventQueues of them
  // The run's private folder (its user's only), where the processes of the
  // run make the simulated sysfs and the FIFOs of their event descriptors.
  char run_folder[kPathCapacity];
};

// The layout as 32-bit ARM and x86-64 have it alike; a change of these is a
// change of kWorldVersion.
static_assert(sizeof(AdapterRecord) == 3656 && sizeof(ChipRecord) == 344);
static_assert(sizeof(FailureRecord) == 280 && sizeof(PollRecord) == 264);
static_assert(sizeof(ReadbackRecord) == 280 && sizeof(WorldState) == 278816 + kMaxSerialPaths * sizeof(SerialPathRecord) + 8 +
                                                  kMaxSerialLines * sizeof(SerialRecord));
static_assert(offsetof(WorldState, arena_used) == 261904);
static_assert(sizeof(LogSettings) == 288);
static_assert(sizeof(WorldHeader) == 1264 && offsetof(WorldHeader, clock_ns) == 176);
static_assert(offsetof(WorldHeader, log_format) == 992 && offsetof(WorldHeader, run_folder) == 1008);

inline constexpr uint64_t kHeaderSize = 4096;
static_assert(sizeof(WorldHeader) <= kHeaderSize);

inline constexpr uint64_t align_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }
inline constexpr uint64_t kStateSize = align_up(sizeof(WorldState), 4096);
inline constexpr uint64_t kEventsSize = kMaxEventQueues * sizeof(EventQueueRecord);
inline constexpr uint64_t kWorldFileSize =
    kHeaderSize + kStateSize + kArenaSize + kLogPathsSize + kLogSize + kEventsSize;

// The folders of a world's run folder.
inline constexpr char kSysfsFolder[] = "world.sys";
inline constexpr char kEventsFolder[] = "world.events";

}  // namespace devsim
