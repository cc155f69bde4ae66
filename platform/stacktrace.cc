#include "platform/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace vantor::platform::stacktrace {
namespace {

// The calling thread's stack as [lo, hi); both 0 when unknown.
struct StackBounds {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
  bool loaded = false;
};
thread_local StackBounds t_bounds;

void loadBounds() {
  t_bounds.loaded = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    t_bounds.lo = reinterpret_cast<uintptr_t>(addr);
    t_bounds.hi = t_bounds.lo + size;
  }
  pthread_attr_destroy(&attr);
}

// Where an address lies: the module's file and its load bias.
struct Location {
  std::string path;   // file to read symbols from
  std::string shown;  // name shown in the listing
  uintptr_t bias = 0;
  bool found = false;
};

struct FindArg {
  uintptr_t addr;
  Location* loc;
};

int findModule(dl_phdr_info* info, size_t, void* data) {
  auto* arg = static_cast<FindArg*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (arg->addr < start || arg->addr >= start + ph.p_memsz) continue;
    Location* loc = arg->loc;
    loc->found = true;
    loc->bias = info->dlpi_addr;
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
      loc->path = loc->shown = info->dlpi_name;
    } else {
      // The main program has no name here; read it through /proc.
      loc->path = "/proc/self/exe";
      char buf[4096];
      ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
      loc->shown = n > 0 ? std::string(buf, static_cast<size_t>(n)) : loc->path;
    }
    return 1;
  }
  return 0;
}

// The function symbols of one ELF file, mapped read-only.
class SymbolFile {
 public:
  explicit SymbolFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        base_ = static_cast<const char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
    if (base_ != nullptr) index();
  }
  ~SymbolFile() {
    if (base_ != nullptr) munmap(const_cast<char*>(base_), size_);
  }
  SymbolFile(const SymbolFile&) = delete;
  SymbolFile& operator=(const SymbolFile&) = delete;

  // The name of the function containing `vaddr` (an address as the file
  // sees it) and the offset into it; nullptr when none is known.
  const char* Lookup(uintptr_t vaddr, uintptr_t* offset) const {
    const char* best = nullptr;
    uintptr_t best_value = 0;
    for (const Table& t : tables_) {
      for (size_t i = 0; i < t.count; ++i) {
        const ElfW(Sym)& s = t.syms[i];
        int type = ELF64_ST_TYPE(s.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value > vaddr) {
          continue;
        }
        bool inside = s.st_size != 0 ? vaddr < s.st_value + s.st_size : vaddr == s.st_value;
        if (!inside || s.st_name >= t.strsize) continue;
        if (best == nullptr || s.st_value > best_value) {
          best = t.strtab + s.st_name;
          best_value = s.st_value;
        }
      }
      if (best != nullptr) break;  // the full table answered; skip the dynamic one
    }
    if (best != nullptr) *offset = vaddr - best_value;
    return best;
  }

 private:
  struct Table {
    const ElfW(Sym) * syms = nullptr;
    size_t count = 0;
    const char* strtab = nullptr;
    size_t strsize = 0;
  };

  bool inFile(uint64_t off, uint64_t len) const { return off <= size_ && len <= size_ - off; }

  void index() {
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base_);
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shentsize != sizeof(ElfW(Shdr)) ||
        !inFile(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(ElfW(Shdr)))) {
      return;
    }
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(base_ + eh->e_shoff);
    // The full symbol table first: it also names functions local to the file.
    for (uint32_t want : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
      for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != want || sh[i].sh_link >= eh->e_shnum) continue;
        const ElfW(Shdr)& str = sh[sh[i].sh_link];
        if (!inFile(sh[i].sh_offset, sh[i].sh_size) || !inFile(str.sh_offset, str.sh_size)) continue;
        Table t;
        t.syms = reinterpret_cast<const ElfW(Sym)*>(base_ + sh[i].sh_offset);
        t.count = sh[i].sh_size / sizeof(ElfW(Sym));
        t.strtab = base_ + str.sh_offset;
        t.strsize = str.sh_size;
        tables_.push_back(t);
      }
    }
  }

  const char* base_ = nullptr;
  size_t size_ = 0;
  std::vector<Table> tables_;
};

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  free(out);
  return s;
}

}  // namespace

__attribute__((noinline)) int Unwind(uintptr_t* frames, int max, int skip) {
  constexpr int kBuf = 64;
  void* buf[kBuf];
  int want = max + skip + 1 < kBuf ? max + skip + 1 : kBuf;
  int n = backtrace(buf, want);
  // buf[0] is in this function; the caller's frame is buf[1].
  int out = 0;
  for (int i = 1 + skip; i < n && out < max; ++i) frames[out++] = reinterpret_cast<uintptr_t>(buf[i]);
  return out;
}

// Reads only saved frame pointers and return addresses, which lie outside
// any sanitizer's poisoned areas; the address checker is told so anyway.
__attribute__((noinline, no_sanitize("address"))) int Capture(uintptr_t* frames, int max, int skip) {
  if (!t_bounds.loaded) loadBounds();
  const uintptr_t lo = t_bounds.lo;
  const uintptr_t hi = t_bounds.hi;
  if (hi == 0) return Unwind(frames, max, skip + 1);
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  int n = 0;
  while (n < max) {
    if (fp == 0 || fp % sizeof(uintptr_t) != 0 || fp < lo || fp > hi - 2 * sizeof(uintptr_t)) break;
    // The walk follows saved frame pointers held as integers so they can be
    // bounds-checked against the stack before being read.
    const auto* slot = reinterpret_cast<const uintptr_t*>(fp);  // NOLINT(performance-no-int-to-ptr)
    uintptr_t ret = slot[1];
    if (ret == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      frames[n++] = ret;
    }
    uintptr_t next = slot[0];
    if (next <= fp) break;
    fp = next;
  }
  return n;
}

void Format(const uintptr_t* frames, int n, std::string* out) {
  std::map<std::string, std::unique_ptr<SymbolFile>> files;
  for (int i = 0; i < n; ++i) {
    uintptr_t addr = frames[i];
    // A return address points after the call; look up the call itself.
    uintptr_t lookup = addr - 1;
    Location loc;
    FindArg arg{lookup, &loc};
    dl_iterate_phdr(findModule, &arg);
    std::string name;
    uintptr_t offset = 0;
    if (loc.found) {
      auto& file = files[loc.path];
      if (!file) file = std::make_unique<SymbolFile>(loc.path);
      if (const char* sym = file->Lookup(lookup - loc.bias, &offset)) {
        name = demangle(sym);
        offset += 1;
      }
    }
    if (name.empty()) {
      Dl_info info;
      // dladdr wants the code address back as a pointer.
      if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0 &&  // NOLINT(performance-no-int-to-ptr)
          info.dli_sname != nullptr) {
        name = demangle(info.dli_sname);
        offset = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
      }
    }
    char buf[64];
    snprintf(buf, sizeof buf, "    #%d 0x%lx", i, static_cast<unsigned long>(addr));
    out->append(buf);
    if (!name.empty()) {
      snprintf(buf, sizeof buf, "+0x%lx", static_cast<unsigned long>(offset));
      out->append(" in ").append(name).append(buf);
      if (loc.found) out->append(" (").append(loc.shown).append(")");
    } else if (loc.found) {
      snprintf(buf, sizeof buf, "+0x%lx)", static_cast<unsigned long>(addr - loc.bias));
      out->append(" (").append(loc.shown).append(buf);
    }
    out->push_back('\n');
  }
  if (n == 0) out->append("    (no frames recorded)\n");
}

}  // namespace vantor::platform::stacktrace
