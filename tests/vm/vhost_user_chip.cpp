// The chip behind the VM test's virtio I2C adapter: a vhost-user back-end
// for QEMU's vhost-user-i2c-pci device that plays the board's LED chip and
// records every message it receives.
//
//   vhost-user-chip SOCKET RECORD
//
// SOCKET appears once the back-end listens on it; QEMU connects to it as
// the client, so QEMU starts after it exists. One QEMU session is served,
// and when QEMU closes the socket (the VM powered off) the back-end exits
// 0. Anything it cannot serve ends it with status 1 and the reason on
// standard error, where it also logs each vhost-user message. It ends with
// the process that started it. RECORD receives one line per I2C message
// (the form is in vhost_user_chip.h), in the order the messages were served.
//
// The chip: 256 registers at the board's address, 0x23. A write sets the
// register pointer from its first byte and stores the rest from there on; a
// read returns bytes from the pointer on; both advance the pointer, which
// wraps after 0xff. Any other address gets the device's error status, which
// is what a missing chip's NACK gives. Two-byte writes to the control
// address move the chip to another address or make a later message fail.
#include "vhost_user_chip.h"
#include "board.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/virtio_config.h>
#include <linux/virtio_i2c.h>
#define VIRTIO_RING_NO_LEGACY // the legacy ring helpers are C only
#include <linux/virtio_ring.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using vhost_user_chip::result;

// The vhost-user requests QEMU 7.2 sends this device.
enum request : uint32_t {
    get_features = 1,
    set_features = 2,
    set_owner = 3,
    set_mem_table = 5,
    set_vring_num = 8,
    set_vring_addr = 9,
    set_vring_base = 10,
    get_vring_base = 11,
    set_vring_kick = 12,
    set_vring_call = 13,
    set_vring_err = 14,
    get_protocol_features = 15,
    set_protocol_features = 16,
    set_vring_enable = 18,
};
struct request_name {
    uint32_t number;
    const char *name;
};
constexpr request_name request_names[] = {
    {get_features, "GET_FEATURES"},
    {set_features, "SET_FEATURES"},
    {set_owner, "SET_OWNER"},
    {set_mem_table, "SET_MEM_TABLE"},
    {set_vring_num, "SET_VRING_NUM"},
    {set_vring_addr, "SET_VRING_ADDR"},
    {set_vring_base, "SET_VRING_BASE"},
    {get_vring_base, "GET_VRING_BASE"},
    {set_vring_kick, "SET_VRING_KICK"},
    {set_vring_call, "SET_VRING_CALL"},
    {set_vring_err, "SET_VRING_ERR"},
    {get_protocol_features, "GET_PROTOCOL_FEATURES"},
    {set_protocol_features, "SET_PROTOCOL_FEATURES"},
    {set_vring_enable, "SET_VRING_ENABLE"},
};

constexpr uint32_t version_mask = 0x3;
constexpr uint32_t version = 0x1;
constexpr uint32_t reply_flags = 0x5; // version 1, "this is a reply"
constexpr int protocol_features_bit = 30;
constexpr uint64_t fd_word_index = 0xff;
constexpr uint64_t fd_word_no_fd = 0x100;
constexpr uint64_t bit(int n) { return uint64_t{1} << n; }

// QEMU 7.2 refuses the device ("memory slots limit") unless the back-end
// offers the protocol-features bit, and the Linux driver refuses a device
// without zero-length requests. Indirect descriptors are taken as the ring
// brings them; event index is not implemented (the device runs with
// event_idx=off).
constexpr uint64_t offered_features = bit(VIRTIO_I2C_F_ZERO_LENGTH_REQUEST) |
                                      bit(VIRTIO_RING_F_INDIRECT_DESC) |
                                      bit(protocol_features_bit) | bit(VIRTIO_F_VERSION_1);

struct header {
    uint32_t request;
    uint32_t flags;
    uint32_t size;
};
struct vring_state {
    uint32_t index;
    uint32_t num;
};
struct vring_address {
    uint32_t index;
    uint32_t flags;
    uint64_t desc;
    uint64_t used;
    uint64_t avail;
    uint64_t log;
};
struct mem_region {
    uint64_t guest_addr;
    uint64_t size;
    uint64_t user_addr;
    uint64_t mmap_offset;
};
constexpr size_t max_regions = 8;
constexpr size_t max_fds = 8;
constexpr size_t max_payload = 4096;
constexpr uint32_t max_queue_size = 32768;

FILE *record = nullptr;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    (void)fputs("vhost-user-chip: ", stderr);
    (void)vfprintf(stderr, fmt, ap);
    va_end(ap);
    (void)fputc('\n', stderr);
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    (void)fputs("vhost-user-chip: error: ", stderr);
    (void)vfprintf(stderr, fmt, ap);
    va_end(ap);
    (void)fputc('\n', stderr);
    if (record)
        (void)fflush(record);
    exit(1);
}

// Guest memory as QEMU shares it: each region mapped from its file.
struct mapping {
    mem_region region;
    uint8_t *base; // where the region starts (map + mmap_offset)
    void *map;
    size_t map_length;
};
std::vector<mapping> memory;

uint8_t *pointer_into(uint64_t mem_region::*start, uint64_t addr, uint64_t len)
{
    for (const mapping &m : memory) {
        const uint64_t first = m.region.*start;
        if (addr >= first && len <= m.region.size && addr - first <= m.region.size - len)
            return m.base + (addr - first);
    }
    return nullptr;
}
// Descriptors carry guest physical addresses, SET_VRING_ADDR QEMU's own.
uint8_t *guest_pointer(uint64_t addr, uint64_t len)
{
    return pointer_into(&mem_region::guest_addr, addr, len);
}
uint8_t *qemu_pointer(uint64_t addr, uint64_t len)
{
    return pointer_into(&mem_region::user_addr, addr, len);
}

void unmap_memory()
{
    for (const mapping &m : memory)
        munmap(m.map, m.map_length);
    memory.clear();
}

// The one request queue.
struct queue {
    uint32_t size = 0;
    vring_address addr{};
    bool has_addr = false;
    uint16_t next_avail = 0;
    uint16_t next_used = 0;
    bool used_known = false; // next_used is read from the ring when serving starts
    int kick = -1;
    int call = -1;
    bool enabled = false;
    bool started = false; // by a kick; GET_VRING_BASE stops it and drops the kick
} vq;

// The LED chip and the test's hold on it.
struct chip_state {
    std::array<uint8_t, vhost_user_chip::register_file_size> registers{};
    uint8_t pointer = 0;
    int address = board::chip_address;
    int fail_countdown = 0;    // the message that reaches 0 fails
    bool fail_pending = false; // the last message failed and asked for the next to fail too
    unsigned long messages = 0;
} chip;

result control(const std::vector<uint8_t> &data)
{
    if (data.size() != 2)
        return result::bad;
    switch (data[0]) {
    case vhost_user_chip::answer_at:
        if (data[1] >= vhost_user_chip::control_address)
            return result::bad;
        chip.address = data[1];
        return result::ok;
    case vhost_user_chip::fail_nth:
        chip.fail_countdown = data[1];
        return result::ok;
    default:
        return result::bad;
    }
}

struct segment {
    uint8_t *p;
    size_t n;
};

// What the chip, or the control address, makes of one message it
// understands: a write's bytes taken, a read's given into `in`.
result answer(int addr, bool read, const std::vector<uint8_t> &data, std::vector<uint8_t> &in)
{
    if (addr == vhost_user_chip::control_address)
        return read ? result::bad : control(data);
    if (chip.fail_countdown > 0 && --chip.fail_countdown == 0)
        return result::failed;
    if (addr != chip.address)
        return result::nack;
    if (read) {
        for (uint8_t &b : in)
            b = chip.registers[chip.pointer++];
    } else if (!data.empty()) {
        chip.pointer = data[0];
        for (size_t i = 1; i < data.size(); ++i)
            chip.registers[chip.pointer++] = data[i];
    }
    return result::ok;
}

// A read's bytes into the guest's buffers, in order.
void scatter(const std::vector<uint8_t> &in, const std::vector<segment> &writable)
{
    size_t done = 0;
    for (const segment &s : writable)
        for (size_t i = 0; i < s.n && done < in.size(); ++i)
            s.p[i] = in[done++];
}

// One virtio-i2c request: the out header and the data to write in the
// readable part, the read buffer and the status byte in the writable part.
// Returns the bytes written for the used ring.
uint32_t serve_message(const std::vector<uint8_t> &readable, const std::vector<segment> &writable,
                       bool malformed)
{
    size_t writable_total = 0;
    for (const segment &s : writable)
        writable_total += s.n;
    uint8_t *status = nullptr;
    for (auto s = writable.rbegin(); s != writable.rend() && !status; ++s)
        if (s->n)
            status = s->p + s->n - 1;
    ++chip.messages;
    if (malformed || readable.size() < sizeof(virtio_i2c_out_hdr) || !status) {
        (void)fprintf(record, "malformed request (%zu readable, %zu writable bytes) bad\n",
                      readable.size(), writable_total);
        chip.fail_pending = false;
        if (status)
            *status = VIRTIO_I2C_MSG_ERR;
        return status ? 1 : 0;
    }

    const uint16_t addr_field = static_cast<uint16_t>(readable[0] | readable[1] << 8);
    uint32_t flags = 0;
    memcpy(&flags, readable.data() + offsetof(virtio_i2c_out_hdr, flags), sizeof flags);
    const bool read = flags & VIRTIO_I2C_FLAGS_M_RD;
    const bool fail_next = flags & VIRTIO_I2C_FLAGS_FAIL_NEXT;
    const int addr = addr_field >> 1;
    const std::vector<uint8_t> data(readable.begin() + sizeof(virtio_i2c_out_hdr), readable.end());
    const size_t read_len = writable_total - 1;
    // 7-bit addresses only, no flags but these two, and a buffer on the
    // side the direction says.
    const bool understood = (addr_field & ~0xfeU) == 0 &&
                            (flags & ~(VIRTIO_I2C_FLAGS_M_RD | VIRTIO_I2C_FLAGS_FAIL_NEXT)) == 0 &&
                            (read ? data.empty() : read_len == 0);

    std::vector<uint8_t> in(read ? read_len : 0);
    const result r = chip.fail_pending ? result::skipped
                     : understood      ? answer(addr, read, data, in)
                                       : result::bad;
    chip.fail_pending = r != result::ok && fail_next;

    const std::string line = vhost_user_chip::record_line(
        addr, read, read ? in.data() : data.data(), read ? in.size() : data.size(), r);
    (void)fprintf(record, "%s\n", line.c_str());
    if (r == result::ok && read)
        scatter(in, writable);
    *status = r == result::ok ? VIRTIO_I2C_MSG_OK : VIRTIO_I2C_MSG_ERR;
    return static_cast<uint32_t>(r == result::ok && read ? read_len + 1 : 1);
}

// Follows one descriptor chain, through an indirect table where there is
// one, and serves it. A chain that cannot be followed is still completed,
// with the error status where there is a byte for it: the guest has no
// time-out.
uint32_t serve_chain(const vring_desc *ring_table, uint16_t head)
{
    std::vector<uint8_t> readable;
    std::vector<segment> writable;
    bool malformed = false;
    const vring_desc *table = ring_table;
    uint32_t table_size = vq.size;
    bool indirect = false;
    uint32_t i = head;
    uint32_t steps = 0; // in the current table: more than its size is a loop
    for (;;) {
        if (i >= table_size || steps++ >= table_size) {
            malformed = true;
            break;
        }
        const vring_desc d = table[i];
        if (d.flags & VRING_DESC_F_INDIRECT) {
            table = reinterpret_cast<const vring_desc *>(guest_pointer(d.addr, d.len));
            if (indirect || (d.flags & VRING_DESC_F_NEXT) || !table || d.len == 0 ||
                d.len % sizeof(vring_desc)) {
                malformed = true;
                break;
            }
            table_size = d.len / sizeof(vring_desc);
            indirect = true;
            i = 0;
            steps = 0;
            continue;
        }
        uint8_t *p = guest_pointer(d.addr, d.len);
        if (!p && d.len) {
            malformed = true;
            break;
        }
        if (d.flags & VRING_DESC_F_WRITE)
            writable.push_back({p, d.len});
        else if (writable.empty())
            readable.insert(readable.end(), p, p + d.len);
        else {
            malformed = true; // readable after writable
            break;
        }
        if (!(d.flags & VRING_DESC_F_NEXT))
            break;
        i = d.next;
    }
    return serve_message(readable, writable, malformed);
}

// Serves every request the guest has made available, in ring order, then
// notifies it once.
void serve_queue()
{
    if (!vq.started || !vq.enabled)
        return;
    const size_t n = vq.size;
    auto *desc = reinterpret_cast<vring_desc *>(qemu_pointer(vq.addr.desc, n * sizeof(vring_desc)));
    auto *avail = reinterpret_cast<vring_avail *>(
        qemu_pointer(vq.addr.avail, sizeof(vring_avail) + n * sizeof(__virtio16)));
    auto *used = reinterpret_cast<vring_used *>(
        qemu_pointer(vq.addr.used, sizeof(vring_used) + n * sizeof(vring_used_elem)));
    if (!vq.has_addr || !n || !desc || !avail || !used)
        fail("the ring (size %zu) is not inside the guest memory QEMU shared", n);
    if (!vq.used_known) {
        vq.next_used = std::atomic_ref<uint16_t>(used->idx).load(std::memory_order_acquire);
        vq.used_known = true;
    }
    size_t served = 0;
    for (;;) {
        const uint16_t avail_idx =
            std::atomic_ref<uint16_t>(avail->idx).load(std::memory_order_acquire);
        if (avail_idx == vq.next_avail)
            break;
        if (static_cast<uint16_t>(avail_idx - vq.next_avail) > n)
            fail("the guest's avail index %u is more than a ring ahead of %u", avail_idx,
                 vq.next_avail);
        const uint16_t head = avail->ring[vq.next_avail % n];
        if (head >= n)
            fail("the guest made descriptor %u available in a ring of %zu", head, n);
        const uint32_t written = serve_chain(desc, head);
        used->ring[vq.next_used % n] = {head, written};
        ++vq.next_used;
        std::atomic_ref<uint16_t>(used->idx).store(vq.next_used, std::memory_order_release);
        ++vq.next_avail;
        ++served;
    }
    (void)fflush(record);
    if (served && vq.call >= 0 && !(avail->flags & VRING_AVAIL_F_NO_INTERRUPT)) {
        const uint64_t one = 1;
        if (write(vq.call, &one, sizeof one) != sizeof one)
            fail("cannot signal the guest: %s", strerror(errno));
    }
}

// --- the vhost-user session ---

void send_reply(int sock, const header &request, const void *payload, uint32_t size)
{
    const header h{request.request, reply_flags, size};
    uint8_t buf[sizeof h + sizeof(uint64_t)];
    if (size > sizeof buf - sizeof h)
        fail("reply of %u bytes", size);
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, payload, size);
    if (send(sock, buf, sizeof h + size, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h + size))
        fail("cannot reply to QEMU: %s", strerror(errno));
}

// Reads one message with the descriptors that come with it; false at the
// end of the session.
bool receive(int sock, header *h, uint8_t *payload, std::vector<int> *fds)
{
    alignas(cmsghdr) char control_buf[CMSG_SPACE(max_fds * sizeof(int))];
    iovec iov{h, sizeof *h};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_buf;
    msg.msg_controllen = sizeof control_buf;
    const ssize_t n = recvmsg(sock, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    if (n == 0 || (n < 0 && errno == ECONNRESET))
        return false;
    if (n != sizeof *h)
        fail("short vhost-user header (%zd bytes): %s", n, n < 0 ? strerror(errno) : "");
    if (msg.msg_flags & MSG_CTRUNC)
        fail("more descriptors than a vhost-user message may carry");
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds->push_back(fd);
            }
        }
    if ((h->flags & version_mask) != version)
        fail("vhost-user version %u, not 1", h->flags & version_mask);
    if (h->size > max_payload)
        fail("vhost-user payload of %u bytes", h->size);
    if (h->size && recv(sock, payload, h->size, MSG_WAITALL) != static_cast<ssize_t>(h->size))
        fail("short vhost-user payload");
    return true;
}

const char *name_of(uint32_t number)
{
    for (const request_name &r : request_names)
        if (r.number == number)
            return r.name;
    return nullptr;
}

template <typename T>
T payload_as(const header &h, const uint8_t *payload)
{
    if (h.size < sizeof(T))
        fail("%s with %u payload bytes, %zu expected", name_of(h.request), h.size, sizeof(T));
    T value;
    memcpy(&value, payload, sizeof value);
    return value;
}

void check_index(const header &h, uint64_t index)
{
    if (index != 0)
        fail("%s for ring %llu: the device has one ring", name_of(h.request),
             static_cast<unsigned long long>(index));
}

// The descriptor of a SET_VRING_KICK or SET_VRING_CALL, or -1 where QEMU
// says it sends none.
int ring_fd(const header &h, const uint8_t *payload, std::vector<int> *fds)
{
    const auto word = payload_as<uint64_t>(h, payload);
    check_index(h, word & fd_word_index);
    if (word & fd_word_no_fd)
        return -1;
    if (fds->size() != 1)
        fail("%s with %zu descriptors", name_of(h.request), fds->size());
    const int fd = fds->front();
    fds->clear();
    return fd;
}

void replace_fd(int *slot, int fd)
{
    if (*slot >= 0)
        close(*slot);
    *slot = fd;
}

void map_memory(const header &h, const uint8_t *payload, std::vector<int> *fds)
{
    const auto count = payload_as<uint32_t>(h, payload);
    const size_t regions_at = 2 * sizeof(uint32_t);
    if (count > max_regions || h.size < regions_at + count * sizeof(mem_region) ||
        fds->size() != count)
        fail("SET_MEM_TABLE with %u regions, %u bytes and %zu descriptors", count, h.size,
             fds->size());
    unmap_memory();
    for (uint32_t i = 0; i < count; ++i) {
        mem_region r;
        memcpy(&r, payload + regions_at + i * sizeof r, sizeof r);
        const size_t length = r.size + r.mmap_offset;
        void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, (*fds)[i], 0);
        if (map == MAP_FAILED)
            fail("cannot map guest memory region %u (%zu bytes): %s", i, length, strerror(errno));
        memory.push_back({r, static_cast<uint8_t *>(map) + r.mmap_offset, map, length});
        say("  region %u: guest 0x%llx, %llu bytes", i,
            static_cast<unsigned long long>(r.guest_addr), static_cast<unsigned long long>(r.size));
    }
    for (int fd : *fds)
        close(fd);
    fds->clear();
}

// Serves one vhost-user request.
void handle(int sock, const header &h, const uint8_t *payload, std::vector<int> *fds)
{
    const char *name = name_of(h.request);
    if (!name)
        fail("vhost-user request %u, which this back-end does not serve", h.request);
    say("%s", name);
    switch (static_cast<request>(h.request)) {
    case get_features:
        send_reply(sock, h, &offered_features, sizeof offered_features);
        break;
    case set_features: {
        const auto features = payload_as<uint64_t>(h, payload);
        say("  features 0x%llx", static_cast<unsigned long long>(features));
        if (features & bit(VIRTIO_RING_F_EVENT_IDX))
            fail("event index negotiated, which this back-end does not implement: start the "
                 "device with event_idx=off");
        // Without protocol features a ring is enabled from here on.
        if (!(features & bit(protocol_features_bit)))
            vq.enabled = true;
        break;
    }
    case set_owner:
    case set_protocol_features:
        break;
    case get_protocol_features: {
        const uint64_t none = 0;
        send_reply(sock, h, &none, sizeof none);
        break;
    }
    case set_mem_table:
        map_memory(h, payload, fds);
        break;
    case set_vring_num: {
        const auto s = payload_as<vring_state>(h, payload);
        check_index(h, s.index);
        if (s.num == 0 || s.num > max_queue_size || (s.num & (s.num - 1)))
            fail("ring size %u", s.num);
        vq.size = s.num;
        say("  size %u", s.num);
        break;
    }
    case set_vring_addr: {
        vq.addr = payload_as<vring_address>(h, payload);
        check_index(h, vq.addr.index);
        vq.has_addr = true;
        break;
    }
    case set_vring_base: {
        const auto s = payload_as<vring_state>(h, payload);
        check_index(h, s.index);
        vq.next_avail = static_cast<uint16_t>(s.num);
        vq.used_known = false;
        break;
    }
    case get_vring_base: {
        const auto s = payload_as<vring_state>(h, payload);
        check_index(h, s.index);
        vq.started = false;
        replace_fd(&vq.kick, -1);
        const vring_state reply{0, vq.next_avail};
        send_reply(sock, h, &reply, sizeof reply);
        say("  stopped at %u after %lu messages", vq.next_avail, chip.messages);
        break;
    }
    case set_vring_kick:
        replace_fd(&vq.kick, ring_fd(h, payload, fds));
        if (vq.kick < 0)
            fail("SET_VRING_KICK without a descriptor: this back-end does not poll the ring");
        vq.used_known = false;
        break;
    case set_vring_call:
        replace_fd(&vq.call, ring_fd(h, payload, fds));
        break;
    case set_vring_err:
        close(ring_fd(h, payload, fds)); // never signalled
        break;
    case set_vring_enable: {
        const auto s = payload_as<vring_state>(h, payload);
        check_index(h, s.index);
        vq.enabled = s.num != 0;
        say("  %s", vq.enabled ? "enabled" : "disabled");
        serve_queue();
        break;
    }
    }
    for (int fd : *fds) // descriptors the request had no use for
        close(fd);
    fds->clear();
}

// Listens on the path only once it can be connected to: bound under a
// temporary name, then renamed.
int listen_on(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string temporary = std::string(path) + ".new";
    if (temporary.size() >= sizeof addr.sun_path)
        fail("socket path %s is longer than %zu bytes", path, sizeof addr.sun_path - 6);
    memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(temporary.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(fd, 1) < 0 || rename(temporary.c_str(), path) < 0)
        fail("cannot listen on %s: %s", path, strerror(errno));
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        (void)fprintf(stderr, "usage: %s SOCKET RECORD\n", argv[0]);
        return 2;
    }
    // Ends with its parent (the test script), even one killed outright.
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != parent)
        return 1;
    record = fopen(argv[2], "w");
    if (!record)
        fail("cannot write %s: %s", argv[2], strerror(errno));

    const int listener = listen_on(argv[1]);
    const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0)
        fail("accept: %s", strerror(errno));
    close(listener);
    unlink(argv[1]);
    say("QEMU connected");

    std::vector<uint8_t> payload(max_payload);
    std::vector<int> fds;
    for (;;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {vq.kick, POLLIN, 0}};
        if (poll(p, vq.kick >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll: %s", strerror(errno));
        }
        if (vq.kick >= 0 && (p[1].revents & POLLIN)) {
            uint64_t count;
            if (read(vq.kick, &count, sizeof count) != sizeof count)
                fail("cannot read the kick: %s", strerror(errno));
            vq.started = true;
            serve_queue();
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            header h{};
            if (!receive(sock, &h, payload.data(), &fds))
                break;
            handle(sock, h, payload.data(), &fds);
        }
    }
    say("QEMU closed the session after %lu I2C messages", chip.messages);
    unmap_memory();
    (void)fclose(record);
    return 0;
}
