// eink-launcher: runs a static 32-bit ARM program as one of the old kernels
// that e-ink devices still ship would answer it, on a modern kernel, and
// logs every call those kernels would have answered otherwise.
//
// What differs on an old kernel is simulated, as kernels/old-kernels.tsv
// describes each kernel (here as old-kernels.h, which kernels/model.py
// writes from it):
// - its syscall table ended at a lower number (on ARM EABI the numbers were
//   handed out in order), so later calls answer ENOSYS;
// - some flags and clock ids were not known yet and answer EINVAL;
// - O_CLOEXEC of open and openat was ignored before 2.6.23: the supervisor
//   opens the file itself without it and hands the descriptor in;
// - 32-bit ARM had no vDSO before 4.1, so the C library must ask the kernel
//   for the time. The launcher loads the program itself and starts it with
//   no AT_SYSINFO_EHDR in its auxiliary vector.
// A seccomp filter sends those calls to a supervisor, the launcher's
// parent process, which answers for them: the calls of the program (and of
// its children until they exec) get the old kernel's answer and a line in
// the log; those of programs it starts (the shell, eips) go on to the real
// kernel.
//
// It is linked at a high address (see kernels/old.py) so that the program,
// linked at the usual low one, fits beside it. Standard library and Linux
// headers only, with the whole write the guest programs share from
// emulator/record.h; 32-bit ARM only.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emulator/record.h"
#include "old-kernels.h"

#if !defined(__arm__) || defined(__aarch64__)
#error "eink-launcher simulates 32-bit ARM kernels and runs on one only"
#endif

extern char **environ;

namespace
{

const char USAGE[] =
    "usage: eink-launcher [--timeout SECONDS] KERNEL LOG PROGRAM [ARG...]\n"
    "Runs the static, non-PIE 32-bit ARM ELF PROGRAM as Linux KERNEL would\n"
    "on this newer kernel: syscall numbers past that kernel's last answer\n"
    "ENOSYS (the ARM-private calls breakpoint to set_tls stay); the flags\n"
    "and clock ids it did not know yet answer its error, or are ignored as\n"
    "it ignored them (O_CLOEXEC of open and openat before 2.6.23); the\n"
    "program starts without a vDSO. Each refused or ignored flag of\n"
    "PROGRAM, or of its children before they exec, is written to LOG; the\n"
    "programs it starts are not judged. With --timeout, the program and all\n"
    "it started are killed after SECONDS. Exits with the program's status\n"
    "(128 + N when signal N ended it), 124 on the timeout, 125 when the\n"
    "launcher itself fails. The kernels, and what each lacked:\n";

const int EXIT_TIMEOUT = 124;
const int EXIT_OWN = 125;

const unsigned ARM_PRIVATE_FIRST = __ARM_NR_breakpoint;
const unsigned ARM_PRIVATE_LAST = __ARM_NR_set_tls;
const uint32_t O_CLOEXEC_FLAG = 0x80000;

struct name_t {
	unsigned nr;
	const char *name;
};

#define N(name)                                                                \
	{                                                                      \
		__NR_##name, #name                                             \
	}
// The names of every call that the filter can send here past the oldest
// kernel's table (those with a flag of the model have theirs there).
const name_t NAMES[] = {
    N(fallocate),
    N(timerfd_settime),
    N(timerfd_gettime),
    N(signalfd4),
    N(eventfd2),
    N(epoll_create1),
    N(dup3),
    N(pipe2),
    N(inotify_init1),
    N(preadv),
    N(pwritev),
    N(rt_tgsigqueueinfo),
    N(perf_event_open),
    N(recvmmsg),
    N(accept4),
    N(fanotify_init),
    N(fanotify_mark),
    N(prlimit64),
    N(name_to_handle_at),
    N(open_by_handle_at),
    N(clock_adjtime),
    N(syncfs),
    N(sendmmsg),
    N(setns),
    N(process_vm_readv),
    N(process_vm_writev),
    N(kcmp),
    N(finit_module),
    N(sched_setattr),
    N(sched_getattr),
    N(renameat2),
    N(seccomp),
    N(getrandom),
    N(memfd_create),
    N(bpf),
    N(execveat),
    N(userfaultfd),
    N(membarrier),
    N(mlock2),
    N(copy_file_range),
    N(preadv2),
    N(pwritev2),
    N(pkey_mprotect),
    N(pkey_alloc),
    N(pkey_free),
    N(statx),
    N(rseq),
    N(io_pgetevents),
    N(migrate_pages),
    N(kexec_file_load),
    N(clock_gettime64),
    N(clock_settime64),
    N(clock_adjtime64),
    N(clock_getres_time64),
    N(clock_nanosleep_time64),
    N(timer_gettime64),
    N(timer_settime64),
    N(timerfd_gettime64),
    N(timerfd_settime64),
    N(utimensat_time64),
    N(pselect6_time64),
    N(ppoll_time64),
    N(io_pgetevents_time64),
    N(recvmmsg_time64),
    N(mq_timedsend_time64),
    N(mq_timedreceive_time64),
    N(semtimedop_time64),
    N(rt_sigtimedwait_time64),
    N(futex_time64),
    N(sched_rr_get_interval_time64),
    N(pidfd_send_signal),
    N(io_uring_setup),
    N(io_uring_enter),
    N(io_uring_register),
    N(open_tree),
    N(move_mount),
    N(fsopen),
    N(fsconfig),
    N(fsmount),
    N(fspick),
    N(pidfd_open),
    N(clone3),
    N(close_range),
    N(openat2),
    N(pidfd_getfd),
    N(faccessat2),
    N(process_madvise),
    N(epoll_pwait2),
    N(mount_setattr),
    N(quotactl_fd),
    N(landlock_create_ruleset),
    N(landlock_add_rule),
    N(landlock_restrict_self),
    N(process_mrelease),
    N(futex_waitv),
    N(set_mempolicy_home_node),
    {__ARM_NR_get_tls, "get_tls"},
};
#undef N

const old_kernel_t *kernel = nullptr;

[[noreturn]] void die(const char *fmt, ...)
{
	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	fprintf(stderr, "eink-launcher: %s\n", msg);
	_exit(EXIT_OWN);
}

std::string call_name(unsigned nr)
{
	for (const name_t &n : NAMES)
		if (n.nr == nr)
			return n.name;
	for (const old_flag_t &f : OLD_FLAGS)
		for (size_t i = 0; f.calls[i]; i++)
			if (f.calls[i] == nr)
				return f.call_names[i];
	return "syscall_" + std::to_string(nr);
}

bool past_table(unsigned nr)
{
	bool private_ok = nr >= ARM_PRIVATE_FIRST && nr <= ARM_PRIVATE_LAST;
	return nr > kernel->last_nr && !private_ok;
}

// What kernel k lacked, in a line: its last number, and each flag it did
// not know with its answer (the calls are in kernels/old-kernels.tsv).
std::string lacks(const old_kernel_t &k)
{
	std::string out =
	    "calls past " + std::to_string(k.last_nr) + " answer ENOSYS";
	const char *sep = "; ";
	for (const old_flag_t &f : OLD_FLAGS) {
		if (k.code >= f.since_code)
			continue;
		// A flag of several calls has a line each there: named once.
		if (&f != OLD_FLAGS && strcmp(f.name, (&f)[-1].name) == 0)
			continue;
		out += std::string(sep) + f.name + " " +
		       (f.error ? f.error_name : "ignored");
		sep = ", ";
	}
	return out;
}

void print_model(FILE *out)
{
	for (const old_kernel_t &k : OLD_KERNELS)
		fprintf(out, "  %s%s: %s\n", k.version,
			k.probe_only ? " (for the probe)" : "",
			lacks(k).c_str());
}

// --- The filter -----------------------------------------------------------

// A flag of the model this kernel did not know yet.
bool unknown(const old_flag_t &f)
{
	return kernel->code < f.since_code;
}

bool flag_matches(const old_flag_t &f, const seccomp_data &d)
{
	uint32_t arg = (uint32_t)d.args[f.arg];
	return f.bits ? (arg & f.value) != 0 : arg == f.value;
}

// The first flag of the model, unknown to this kernel, that the call has;
// null when none.
const old_flag_t *unknown_flag(const seccomp_data &d)
{
	for (const old_flag_t &f : OLD_FLAGS)
		if (unknown(f))
			for (size_t i = 0; f.calls[i]; i++)
				if (f.calls[i] == (unsigned)d.nr &&
				    flag_matches(f, d))
					return &f;
	return nullptr;
}

// Jump targets: the fixed ones, then one per call that has flags to look
// at.
enum label_t : size_t { NEXT, ALLOW, NOTIFY, KILL, PRIVATE, FIRST_CALL };

struct bpf_t {
	std::vector<sock_filter> code;
	struct fix_t {
		size_t at;
		size_t jt, jf;
	};
	std::vector<fix_t> fixes;
	std::vector<size_t> at;
};

void stmt(bpf_t *b, uint16_t code, uint32_t k)
{
	b->code.push_back(BPF_STMT(code, k));
}

void jump(bpf_t *b, uint16_t op, uint32_t k, size_t jt, size_t jf)
{
	b->fixes.push_back({b->code.size(), jt, jf});
	b->code.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
}

void place(bpf_t *b, size_t l)
{
	b->at[l] = b->code.size();
}

uint8_t offset_to(const bpf_t &b, size_t from, size_t l)
{
	if (l == NEXT)
		return 0;
	size_t off = b.at[l] - (from + 1);
	if (b.at[l] <= from || off > 255)
		die("internal error: a filter jump out of reach");
	return (uint8_t)off;
}

uint32_t arg_low(unsigned i)
{
	// 32-bit arguments sit in the low half, first on a little-endian CPU.
	return (uint32_t)(offsetof(seccomp_data, args) + 8 * i);
}

std::vector<sock_filter> build_filter()
{
	// Every call with a flag this kernel did not know, once each.
	std::vector<unsigned> calls;
	for (const old_flag_t &f : OLD_FLAGS)
		if (unknown(f))
			for (size_t i = 0; f.calls[i]; i++)
				if (f.calls[i] <= kernel->last_nr &&
				    std::find(calls.begin(), calls.end(),
					      f.calls[i]) == calls.end())
					calls.push_back(f.calls[i]);
	bpf_t b;
	b.at.assign(FIRST_CALL + calls.size(), 0);
	stmt(&b, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
	jump(&b, BPF_JEQ, AUDIT_ARCH_ARM, NEXT, KILL);
	stmt(&b, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
	jump(&b, BPF_JGE, ARM_PRIVATE_FIRST, PRIVATE, NEXT);
	jump(&b, BPF_JGT, kernel->last_nr, NOTIFY, NEXT);
	for (size_t c = 0; c < calls.size(); c++)
		jump(&b, BPF_JEQ, calls[c], FIRST_CALL + c, NEXT);
	jump(&b, BPF_JA, 0, ALLOW, ALLOW);
	place(&b, PRIVATE);
	jump(&b, BPF_JGT, ARM_PRIVATE_LAST, NOTIFY, ALLOW);
	// Per call: each unknown flag's argument, to the supervisor on a match.
	for (size_t c = 0; c < calls.size(); c++) {
		place(&b, FIRST_CALL + c);
		for (const old_flag_t &f : OLD_FLAGS) {
			if (!unknown(f) ||
			    std::find(std::begin(f.calls), std::end(f.calls),
				      calls[c]) == std::end(f.calls))
				continue;
			stmt(&b, BPF_LD | BPF_W | BPF_ABS, arg_low(f.arg));
			jump(&b, f.bits ? BPF_JSET : BPF_JEQ, f.value, NOTIFY,
			     NEXT);
		}
		jump(&b, BPF_JA, 0, ALLOW, ALLOW);
	}
	place(&b, ALLOW);
	stmt(&b, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	place(&b, NOTIFY);
	stmt(&b, BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
	place(&b, KILL);
	stmt(&b, BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	for (const bpf_t::fix_t &f : b.fixes) {
		sock_filter &ins = b.code[f.at];
		if (BPF_OP(ins.code) == BPF_JA) {
			ins.k = offset_to(b, f.at, f.jt);
		} else {
			ins.jt = offset_to(b, f.at, f.jt);
			ins.jf = offset_to(b, f.at, f.jf);
		}
	}
	return b.code;
}

// --- Loading the program --------------------------------------------------

struct image_t {
	uint32_t entry = 0;
	uint32_t phdr = 0; // where the program headers are in memory
	uint32_t phnum = 0;
};

std::string read_whole(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		die("cannot open %s: %s", path, strerror(errno));
	std::string data;
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			die("cannot read %s: %s", path, strerror(errno));
		data.append(buf, (size_t)n);
	}
	close(fd);
	return data;
}

// Maps the PT_LOAD segments where the program was linked, as the kernel
// would: pages no segment covers stay unmapped, a page two segments share
// gets both protections, and memory past the file's bytes is zero.
image_t load_program(const char *path)
{
	std::string elf = read_whole(path);
	if (elf.size() < sizeof(Elf32_Ehdr))
		die("%s: not an ELF file", path);
	Elf32_Ehdr eh;
	memcpy(&eh, elf.data(), sizeof eh);
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
		die("%s: not an ELF file", path);
	if (eh.e_ident[EI_CLASS] != ELFCLASS32 ||
	    eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
		die("%s: not a 32-bit little-endian ARM program", path);
	if (eh.e_type != ET_EXEC)
		die("%s: not a static, non-PIE executable (ELF type %u)", path,
		    eh.e_type);
	if (eh.e_phentsize != sizeof(Elf32_Phdr) ||
	    (uint64_t)eh.e_phoff + (uint64_t)eh.e_phnum * sizeof(Elf32_Phdr) >
		elf.size())
		die("%s: bad program headers", path);
	std::vector<Elf32_Phdr> ph(eh.e_phnum);
	memcpy(ph.data(), elf.data() + eh.e_phoff, ph.size() * sizeof ph[0]);

	const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
	uint32_t lo = UINT32_MAX, hi = 0;
	image_t img;
	img.entry = eh.e_entry;
	img.phnum = eh.e_phnum;
	for (const Elf32_Phdr &p : ph) {
		if (p.p_type == PT_INTERP)
			die("%s: dynamically linked (it names an interpreter)",
			    path);
		if (p.p_type == PT_PHDR)
			img.phdr = p.p_vaddr;
		if (p.p_type != PT_LOAD || p.p_memsz == 0)
			continue;
		if (p.p_filesz > p.p_memsz ||
		    (uint64_t)p.p_offset + p.p_filesz > elf.size() ||
		    (uint64_t)p.p_vaddr + p.p_memsz > UINT32_MAX)
			die("%s: a segment lies outside the file or memory",
			    path);
		lo = std::min(lo, p.p_vaddr & ~(page - 1));
		hi = std::max(hi,
			      (p.p_vaddr + p.p_memsz + page - 1) & ~(page - 1));
		if (!img.phdr && eh.e_phoff >= p.p_offset &&
		    eh.e_phoff + eh.e_phnum * sizeof(Elf32_Phdr) <=
			p.p_offset + p.p_filesz)
			img.phdr = p.p_vaddr + (eh.e_phoff - p.p_offset);
	}
	if (lo >= hi)
		die("%s: nothing to load", path);
	if (!img.phdr)
		die("%s: its program headers are not loaded", path);
	// MAP_FIXED_NOREPLACE: a program that overlaps the launcher is refused
	// rather than written over it.
	void *m =
	    mmap((void *)(uintptr_t)lo, hi - lo, PROT_READ | PROT_WRITE,
		 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (m == MAP_FAILED || m != (void *)(uintptr_t)lo)
		die("%s: cannot map %#x-%#x (%s): linked where the launcher "
		    "is?",
		    path, lo, hi, m == MAP_FAILED ? strerror(errno) : "moved");
	std::vector<int> prot((hi - lo) / page, -1);
	for (const Elf32_Phdr &p : ph) {
		if (p.p_type != PT_LOAD || p.p_memsz == 0)
			continue;
		memcpy((char *)(uintptr_t)p.p_vaddr, elf.data() + p.p_offset,
		       p.p_filesz);
		int want = (p.p_flags & PF_R ? PROT_READ : 0) |
			   (p.p_flags & PF_W ? PROT_WRITE : 0) |
			   (p.p_flags & PF_X ? PROT_EXEC : 0);
		uint32_t first = ((p.p_vaddr & ~(page - 1)) - lo) / page;
		uint32_t end =
		    (((p.p_vaddr + p.p_memsz + page - 1) & ~(page - 1)) - lo) /
		    page;
		for (uint32_t i = first; i < end; i++)
			prot[i] = (prot[i] < 0 ? 0 : prot[i]) | want;
	}
	for (size_t i = 0; i < prot.size();) {
		size_t j = i;
		while (j < prot.size() && prot[j] == prot[i])
			j++;
		void *at = (void *)(uintptr_t)(lo + i * page);
		size_t len = (j - i) * page;
		int r =
		    prot[i] < 0 ? munmap(at, len) : mprotect(at, len, prot[i]);
		if (r < 0)
			die("%s: cannot protect its memory: %s", path,
			    strerror(errno));
		i = j;
	}
	__builtin___clear_cache((char *)(uintptr_t)lo, (char *)(uintptr_t)hi);
	return img;
}

std::vector<Elf32_auxv_t> own_auxv()
{
	std::string raw = read_whole("/proc/self/auxv");
	std::vector<Elf32_auxv_t> v(raw.size() / sizeof(Elf32_auxv_t));
	memcpy(v.data(), raw.data(), v.size() * sizeof v[0]);
	return v;
}

// A fresh stack as the kernel lays one out for a new program: argc, argv,
// envp and the auxiliary vector, the strings above them. The vector is the
// launcher's own with the program's headers and entry, and without
// AT_SYSINFO_EHDR: no vDSO.
uint32_t build_stack(const image_t &img, int argc, char **argv)
{
	const size_t SIZE = 8 << 20;
	void *m = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (m == MAP_FAILED)
		die("cannot map a stack: %s", strerror(errno));
	char *top = (char *)m + SIZE;
	auto put = [&](const void *data, size_t n) {
		top -= n;
		memcpy(top, data, n);
		return (uint32_t)(uintptr_t)top;
	};
	auto put_str = [&](const char *s) { return put(s, strlen(s) + 1); };

	std::vector<uint32_t> args, envs;
	for (int i = 0; i < argc; i++)
		args.push_back(put_str(argv[i]));
	for (char **e = environ; *e; e++)
		envs.push_back(put_str(*e));
	uint32_t execfn = put_str(argv[0]);
	std::vector<uint32_t> aux;
	for (const Elf32_auxv_t &a : own_auxv()) {
		uint32_t type = a.a_type, val = a.a_un.a_val;
		switch (type) {
		case AT_NULL:
		case AT_SYSINFO_EHDR:
			continue;
		case AT_PHDR:
			val = img.phdr;
			break;
		case AT_PHNUM:
			val = img.phnum;
			break;
		case AT_PHENT:
			val = sizeof(Elf32_Phdr);
			break;
		case AT_ENTRY:
			val = img.entry;
			break;
		case AT_BASE:
			val = 0;
			break;
		case AT_EXECFN:
			val = execfn;
			break;
		case AT_PLATFORM:
			val = put_str((const char *)(uintptr_t)val);
			break;
		case AT_RANDOM:
			val = put((const void *)(uintptr_t)val, 16);
			break;
		}
		aux.push_back(type);
		aux.push_back(val);
	}
	aux.push_back(AT_NULL);
	aux.push_back(0);

	std::vector<uint32_t> words;
	words.push_back((uint32_t)argc);
	words.insert(words.end(), args.begin(), args.end());
	words.push_back(0);
	words.insert(words.end(), envs.begin(), envs.end());
	words.push_back(0);
	words.insert(words.end(), aux.begin(), aux.end());
	uintptr_t sp = ((uintptr_t)top - words.size() * 4) & ~(uintptr_t)15;
	memcpy((void *)sp, words.data(), words.size() * 4);
	return (uint32_t)sp;
}

// As the kernel starts a program: its stack pointer, r0 zero (no dynamic
// linker's clean-up to register), the entry's own instruction set.
[[noreturn]] void start_program(uint32_t sp, uint32_t entry)
{
	asm volatile("mov sp, %0\n\t"
		     "mov r0, #0\n\t"
		     "mov lr, #0\n\t"
		     "bx %1\n\t"
		     :
		     : "r"(sp), "r"(entry)
		     : "r0", "lr", "memory");
	__builtin_unreachable();
}

// --- The listener's way to the supervisor ---------------------------------

void send_fd(int sock, int fd)
{
	char byte = 0;
	iovec iov = {&byte, 1};
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof ctl;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(c), &fd, sizeof fd);
	if (sendmsg(sock, &msg, 0) != 1)
		die("cannot pass the filter's listener on: %s",
		    strerror(errno));
}

// -1: the other end closed without sending one.
int receive_fd(int sock)
{
	char byte;
	iovec iov = {&byte, 1};
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof ctl;
	ssize_t n;
	while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 &&
	       errno == EINTR) {
	}
	if (n <= 0)
		return -1;
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	if (!c || c->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	memcpy(&fd, CMSG_DATA(c), sizeof fd);
	return fd;
}

// --- The program's side ---------------------------------------------------

[[noreturn]] void program_side(pid_t parent, int sock, int argc, char **argv)
{
	// Should the supervisor die, nothing would answer: end with it.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
		die("the supervisor is gone");
	// A group of its own: whatever stops the program and what it started
	// (kill 0 from eips) leaves the supervisor to tell how it ended.
	if (setpgid(0, 0) < 0)
		die("setpgid: %s", strerror(errno));
	image_t img = load_program(argv[0]);
	uint32_t sp = build_stack(img, argc, argv);
	std::vector<sock_filter> code = build_filter();
	sock_fprog prog = {(unsigned short)code.size(), code.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
		die("cannot set no_new_privs: %s", strerror(errno));
	// From here on every call is filtered: only ones below every cutoff.
	long listener = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
				SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
	if (listener < 0)
		die("cannot install the seccomp filter: %s", strerror(errno));
	send_fd(sock, (int)listener);
	close((int)listener);
	close(sock);
	start_program(sp, img.entry);
}

// --- The supervisor -------------------------------------------------------

struct supervisor_t {
	int log_fd = -1;
	dev_t exe_dev = 0;
	ino_t exe_ino = 0;
	std::map<std::string, long> let_through;
	long denied = 0;
	long ignored = 0;
};

void log_line(const supervisor_t &s, const std::string &line)
{
	std::string l = line + "\n";
	if (!emu::write_all(s.log_fd, l.data(), l.size()))
		die("cannot write the log: %s", strerror(errno));
}

// Still the launcher's image: the program itself, or a child of it that
// has not exec'd. The task waits in its call, so it cannot exec meanwhile.
bool judged(const supervisor_t &s, uint32_t pid)
{
	struct stat st;
	std::string exe = "/proc/" + std::to_string(pid) + "/exe";
	return stat(exe.c_str(), &st) == 0 && st.st_dev == s.exe_dev &&
	       st.st_ino == s.exe_ino;
}

std::string args_of(const seccomp_notif &req)
{
	std::string args;
	for (int i = 0; i < 6; i++) {
		char one[16];
		snprintf(one, sizeof one, "%s%#x", i ? ", " : "",
			 (uint32_t)req.data.args[i]);
		args += one;
	}
	return args;
}

// The string the caller passed at addr, read through its memory a page at
// a time (the rest of a page may be unmapped); false when it cannot be read
// or is longer than a path may be.
bool caller_string(uint32_t pid, uint64_t addr, std::string *out)
{
	std::string mem = "/proc/" + std::to_string(pid) + "/mem";
	int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	out->clear();
	bool done = false;
	while (!done && out->size() < PATH_MAX) {
		char buf[4096];
		size_t want = 4096 - (size_t)(addr % 4096);
		ssize_t n = pread64(fd, buf, want, (off64_t)addr);
		if (n <= 0)
			break;
		size_t len = strnlen(buf, (size_t)n);
		out->append(buf, len);
		done = len < (size_t)n;
		addr += (uint64_t)n;
	}
	close(fd);
	return done && out->size() < PATH_MAX;
}

// The caller's umask, from /proc; 022 when it cannot be read (it may have
// died meanwhile: no reason for the launcher to).
mode_t caller_umask(uint32_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 022;
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	const char *at = strstr(buf, "\nUmask:");
	return at ? (mode_t)strtoul(at + 8, nullptr, 8) : 022;
}

std::string errname(int err)
{
	const char *name = strerrorname_np(err);
	return name ? name : "errno " + std::to_string(err);
}

// An open or openat whose O_CLOEXEC a kernel before 2.6.23 ignored: the
// supervisor opens the file where the caller would have (from its working
// folder or its dirfd, with its umask) without the flag and hands the
// descriptor in as the call's result, so that it outlives an exec as it
// did on those kernels. Returns the log's "= ..." part, or "" when the
// call is let go on to the real kernel instead: a FIFO would hold the
// supervisor in its open.
std::string open_as_old(supervisor_t *s, int listener, const seccomp_notif &req,
			seccomp_notif_resp *resp)
{
	bool at = req.data.nr == __NR_openat;
	int dirfd = at ? (int)(uint32_t)req.data.args[0] : AT_FDCWD;
	uint32_t flags = (uint32_t)req.data.args[at ? 2 : 1] & ~O_CLOEXEC_FLAG;
	uint32_t mode = (uint32_t)req.data.args[at ? 3 : 2];
	std::string path;
	if (!caller_string(req.pid, req.data.args[at ? 1 : 0], &path)) {
		resp->error = -EFAULT;
		return "-1 EFAULT";
	}
	// Read from its memory: the caller must still be the one waiting.
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) < 0)
		return "gone";
	int base = AT_FDCWD;
	if (path.empty() || path[0] != '/') {
		std::string dir =
		    "/proc/" + std::to_string(req.pid) +
		    (dirfd == AT_FDCWD ? std::string("/cwd")
				       : "/fd/" + std::to_string(dirfd));
		base = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (base < 0) {
			int err = errno == ENOENT ? EBADF : errno;
			resp->error = -err;
			return "-1 " + errname(err);
		}
	}
	struct stat st;
	if (fstatat(base, path.c_str(), &st, 0) == 0 && S_ISFIFO(st.st_mode)) {
		if (base >= 0)
			close(base);
		resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		return "";
	}
	mode_t old_mask = umask(caller_umask(req.pid));
	long fd =
	    syscall(__NR_openat, base, path.c_str(), flags | O_CLOEXEC, mode);
	int err = errno;
	umask(old_mask);
	if (base >= 0)
		close(base);
	if (fd < 0) {
		resp->error = -err;
		return "-1 " + errname(err);
	}
	seccomp_notif_addfd add;
	memset(&add, 0, sizeof add);
	add.id = req.id;
	add.flags = SECCOMP_ADDFD_FLAG_SEND;
	add.srcfd = (uint32_t)fd;
	add.newfd_flags = 0; // no O_CLOEXEC: the point of it all
	int got = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
	err = errno;
	close((int)fd);
	if (got < 0 && err == ENOENT)
		return "gone";
	if (got < 0) {
		resp->error = -err;
		return "-1 " + errname(err);
	}
	s->ignored++;
	resp->id = 0; // answered by the descriptor's handing in
	return std::to_string(got) + ": " + path;
}

void answer(supervisor_t *s, int listener)
{
	seccomp_notif req;
	memset(&req, 0, sizeof req);
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) < 0) {
		if (errno == EINTR || errno == ENOENT)
			return; // the caller was gone before it was read
		die("cannot read the filter's notice: %s", strerror(errno));
	}
	unsigned nr = (unsigned)req.data.nr;
	bool judge = judged(*s, req.pid);
	seccomp_notif_resp resp;
	memset(&resp, 0, sizeof resp);
	resp.id = req.id;
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) < 0)
		return; // the caller died meanwhile: its pid may be another's
	const old_flag_t *flag =
	    past_table(nr) ? nullptr : unknown_flag(req.data);
	std::string line = std::to_string(req.pid) + " " + call_name(nr) + "(" +
			   args_of(req) + ") = ";
	if (!judge) {
		resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		s->let_through[call_name(nr)]++;
	} else if (flag && !flag->error) {
		std::string result = open_as_old(s, listener, req, &resp);
		if (result == "gone")
			return;
		if (result.empty())
			log_line(*s, line + "as today (O_CLOEXEC not ignored: "
					    "a FIFO)");
		else if (result[0] == '-')
			log_line(*s, line + result + " (" + flag->name +
					 " ignored before " + flag->since +
					 ", the open failed)");
		else
			log_line(*s, line + result.substr(0, result.find(':')) +
					 " (" + flag->name +
					 " ignored before " + flag->since +
					 result.substr(result.find(':')) + ")");
		if (!resp.id)
			return;
	} else {
		char why[128];
		int err;
		if (past_table(nr)) {
			err = ENOSYS;
			snprintf(why, sizeof why,
				 nr >= ARM_PRIVATE_FIRST ? "number %#x, past %u"
							 : "number %u, past %u",
				 nr, kernel->last_nr);
		} else if (flag) {
			err = flag->error;
			snprintf(why, sizeof why, "%s is new in %s", flag->name,
				 flag->since);
		} else {
			// The filter sends nothing else.
			die("internal error: call %u sent to the supervisor",
			    nr);
		}
		resp.error = -err;
		log_line(*s, line + "-1 " + errname(err) + " (" + why + ")");
		s->denied++;
	}
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) < 0 &&
	    errno != ENOENT)
		die("cannot answer the filter: %s", strerror(errno));
}

std::string how_ended(int status)
{
	if (WIFEXITED(status))
		return "exited with status " +
		       std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return std::string("was killed by signal ") +
		       std::to_string(WTERMSIG(status)) + " (" +
		       strsignal(WTERMSIG(status)) + ")";
	return "ended";
}

int exit_code(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 128 + WTERMSIG(status);
}

double monotonic()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

[[noreturn]] void supervise(supervisor_t *s, pid_t child, int sock,
			    const char *program, double timeout)
{
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, nullptr);
	int sig_fd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
	if (sig_fd < 0)
		die("signalfd: %s", strerror(errno));
	int listener = receive_fd(sock);
	close(sock);
	double deadline = timeout > 0 ? monotonic() + timeout : 0;
	bool timed_out = false;
	int status = 0;
	for (;;) {
		// Every descendant reaps here (the launcher is their
		// subreaper); when none is left, nothing is filtered any more.
		int st;
		pid_t p;
		while ((p = waitpid(-1, &st, WNOHANG)) > 0)
			if (p == child)
				status = st;
		// By then the child was reaped above: SIGCHLD is blocked, not
		// ignored, so it waited as a zombie.
		if (p < 0 && errno == ECHILD)
			break;
		pollfd fds[2] = {{sig_fd, POLLIN, 0}, {listener, POLLIN, 0}};
		int wait_ms = -1;
		if (deadline > 0 && !timed_out) {
			double left = deadline - monotonic();
			if (left <= 0) {
				timed_out = true;
				kill(-child, SIGKILL);
				kill(child, SIGKILL);
				continue;
			}
			wait_ms = (int)(left * 1000) + 1;
		}
		int n = poll(fds, listener >= 0 ? 2 : 1, wait_ms);
		if (n < 0 && errno != EINTR)
			die("poll: %s", strerror(errno));
		if (n <= 0)
			continue;
		if (fds[0].revents & POLLIN) {
			signalfd_siginfo si;
			while (read(sig_fd, &si, sizeof si) > 0) {
			}
		}
		if (listener >= 0 && (fds[1].revents & POLLIN))
			answer(s, listener);
		else if (listener >= 0 &&
			 (fds[1].revents & (POLLHUP | POLLERR))) {
			close(listener);
			listener = -1;
		}
	}
	std::string end = "end: " + std::string(program) + " ";
	if (timed_out)
		end += "was still running after " +
		       std::to_string((long)timeout) + " s and was killed";
	else
		end += how_ended(status);
	end += "; " + std::to_string(s->denied) + " calls refused, " +
	       std::to_string(s->ignored) + " flags ignored";
	if (!s->let_through.empty()) {
		end += "; let through for the programs it started:";
		for (const auto &[name, count] : s->let_through)
			end += " " + name + " x" + std::to_string(count);
	}
	log_line(*s, end);
	if (timed_out) {
		fprintf(stderr,
			"eink-launcher: %s still ran after %ld s: "
			"killed\n",
			program, (long)timeout);
		_exit(EXIT_TIMEOUT);
	}
	_exit(exit_code(status));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs(USAGE, stdout);
		print_model(stdout);
		return 0;
	}
	int i = 1;
	double timeout = 0;
	if (i + 1 < argc && strcmp(argv[i], "--timeout") == 0) {
		char *end = nullptr;
		timeout = strtod(argv[i + 1], &end);
		if (end == argv[i + 1] || *end || !(timeout > 0))
			die("--timeout needs a number of seconds, not '%s'",
			    argv[i + 1]);
		i += 2;
	}
	if (argc - i < 3) {
		fputs(USAGE, stderr);
		return 2;
	}
	for (const old_kernel_t &k : OLD_KERNELS)
		if (strcmp(k.version, argv[i]) == 0)
			kernel = &k;
	if (!kernel) {
		std::string known;
		for (const old_kernel_t &k : OLD_KERNELS)
			known += std::string(" ") + k.version;
		die("unknown kernel '%s' (one of:%s)", argv[i], known.c_str());
	}
	const char *log_path = argv[i + 1];
	const char *program = argv[i + 2];
	supervisor_t s;
	s.log_fd =
	    open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (s.log_fd < 0)
		die("cannot write %s: %s", log_path, strerror(errno));
	struct stat self;
	if (stat("/proc/self/exe", &self) < 0)
		die("cannot stat /proc/self/exe (is /proc mounted?): %s",
		    strerror(errno));
	s.exe_dev = self.st_dev;
	s.exe_ino = self.st_ino;
	log_line(s, std::string(program) + " as on Linux " + kernel->version +
			": " + lacks(*kernel));
	// Orphans of the program come here, so that the end is seen.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
		die("cannot become a subreaper: %s", strerror(errno));
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
		die("socketpair: %s", strerror(errno));
	fflush(nullptr);
	pid_t parent = getpid();
	pid_t child = fork();
	if (child < 0)
		die("fork: %s", strerror(errno));
	if (child == 0) {
		close(sv[0]);
		close(s.log_fd);
		program_side(parent, sv[1], argc - (i + 2), argv + i + 2);
	}
	close(sv[1]);
	supervise(&s, child, sv[0], program, timeout);
}
