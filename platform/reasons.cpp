// The operator's reasons (platform/reasons.h): the one noted reason of the
// road under way, a file's cause worked out from the DOS code, the file
// services' refusal and what the host tells of the name, and the line on
// standard error.
#include "platform/reasons.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/operator_text.h"
#include "platform/progress.h"

namespace {

// Longer than a length-prefixed string: a host path alone may take 255.
struct Text {
  // Kept NUL-terminated with at most 1023 characters before the terminator. The zero fill makes a
  // fresh Text a valid empty string at once.
  char Chars[1024] = {};
  size_t Length = 0;
};

// A single slot: a later note overwrites an earlier one. The text counts only while haveNote is
// true; WriteReason and ForgetReason lower the flag and leave the old characters behind.
Text noted;
bool haveNote = false;

// Too long a text is cut silently, not refused. With Length 1000 and n 100, only 1023 - 1000 = 23
// characters are taken. Length never passes 1023, so the unsigned subtraction cannot wrap.
void Append(Text& text, const char* more, size_t n) {
  if (n > sizeof text.Chars - 1 - text.Length) n = sizeof text.Chars - 1 - text.Length;
  std::memcpy(text.Chars + text.Length, more, n);
  text.Length += n;
  text.Chars[text.Length] = '\0';
}
void Append(Text& text, const char* more) { Append(text, more, std::strlen(more)); }
void Append(Text& text, const Text& more) { Append(text, more.Chars, more.Length); }

// The line on standard error: "aliasidx: ", the text shown byte by byte
// (ShownByte: the names and paths in it come from outside), the host's
// line end; a progress line shown there is blanked out first, so the two
// never run into each other.
void WriteLine(const Text& text) {
  ClearProgress();
  static const char kLead[] = "aliasidx: ";
  char line[sizeof kLead + 4 * sizeof text.Chars + 2];
  size_t n = sizeof kLead - 1;
  std::memcpy(line, kLead, n);
  for (size_t i = 0; i < text.Length; ++i) {
    char shown[4];
    size_t k = ShownByte(static_cast<uint8_t>(text.Chars[i]), shown);
    std::memcpy(line + n, shown, k);
    n += k;
  }
  size_t end = std::strlen(host::kLineEnd);
  std::memcpy(line + n, host::kLineEnd, end);
  host::ErrorWrite(line, n + end);
}

// A separator of the host's paths ('/' on every host, '\' too on Windows);
// a DOS name's are '\' and '/'.
bool IsHostSeparator(char c) { return c == '/' || c == host::kPathSeparator; }
bool IsDosSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(const char* path) {
  return IsHostSeparator(path[0]) || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// A host path, each of its separators the host's own; a name after
// Windows' \\?\ prefix is taken as it stands, '/' and all.
void AppendHostPath(Text& text, const char* path) {
  if (std::strncmp(path, "\\\\?\\", 4) == 0) {
    Append(text, path);
    return;
  }
  for (const char* p = path; *p != '\0'; ++p) {
    char c = IsHostSeparator(*p) ? host::kPathSeparator : *p;
    Append(text, &c, 1);
  }
}

// The part of a DOS name that no host entry stands for yet, as the host
// would name it: its separators the host's, none doubled.
void AppendDosRest(Text& text, const char* rest) {
  for (const char* p = rest; *p != '\0'; ++p) {
    char c = *p;
    if (IsDosSeparator(c)) {
      if (text.Length > 0 && text.Chars[text.Length - 1] == host::kPathSeparator) continue;
      c = host::kPathSeparator;
    }
    Append(text, &c, 1);
  }
}

// The longest leading part of a DOS name, ending before a separator, that
// the host resolves; `end` is where that part ends. 3 when none does.
DosCode ResolveLeadingPart(const char* dosName, host::Path& path, size_t& end) {
  char part[host::kPathMax];
  size_t n = strnlen(dosName, sizeof part - 1);
  std::memcpy(part, dosName, n);
  part[n] = '\0';
  for (size_t i = n; i-- > 1;) {
    if (!IsDosSeparator(part[i]) || IsDosSeparator(part[i - 1])) continue;
    part[i] = '\0';
    if (host::ResolveDosPath(part, path) == DosOk) {
      end = i;
      return DosOk;
    }
  }
  return DosPathNotFound;
}

// The host path a reason names, absolute where the host can say. Where a
// directory on the way is missing, the host path as far as the host
// resolves it, then the rest as the host would name it: the path to make.
// The DOS name itself where no host path maps it (a drive letter).
Text HostPath(const char* dosName) {
  Text shown;
  host::Path path;
  size_t resolved = std::strlen(dosName);
  DosCode mapping = host::ResolveDosPath(dosName, path);
  if (mapping == DosPathNotFound) mapping = ResolveLeadingPart(dosName, path, resolved);
  if (mapping != DosOk) {
    Append(shown, dosName);
    return shown;
  }
  host::Path here;
  if (!IsAbsolute(path.Text) && host::CurrentDirectory(here)) {
    AppendHostPath(shown, here.Text);
    if (shown.Length > 0 && shown.Chars[shown.Length - 1] != host::kPathSeparator)
      Append(shown, &host::kPathSeparator, 1);
  }
  AppendHostPath(shown, path.Text);
  AppendDosRest(shown, dosName + resolved);
  return shown;
}

// The directory part of a host path: "." for a bare name, the root or
// drive root for a name in it.
Text DirectoryPart(const Text& path) {
  size_t end = 0;
  for (size_t i = 0; i < path.Length; ++i)
    if (IsHostSeparator(path.Chars[i])) end = i;
  if (end == 0 && path.Length > 0 && IsHostSeparator(path.Chars[0])) end = 1;
  if (!host::kMapsDriveLetters && end == 2 && path.Chars[1] == ':') end = 3;
  Text directory;
  if (end == 0) {
    Append(directory, ".");
  } else {
    Append(directory, path.Chars, end);
  }
  return directory;
}

// What the host tells of the name a DOS name maps to (of the DOS name
// itself where none does).
void FactsOf(const char* dosName, host::PathFacts& facts) {
  host::Path path;
  host::InquirePath(host::ResolveDosPath(dosName, path) == DosOk ? path.Text : dosName, facts);
}

// " (mode 0640)", " (owner bbs, mode 0640)" of the facts, where the host tells.
void AppendMode(Text& text, const host::PathFacts& facts) {
  if (!facts.ModeKnown) return;
  char part[32];
  std::snprintf(part, sizeof part, " (mode %04o)", facts.Mode);
  Append(text, part);
}
void AppendOwnership(Text& text, const host::PathFacts& facts) {
  if (facts.Owner[0] == '\0') return;
  char part[128];
  if (facts.ModeKnown) {
    std::snprintf(part, sizeof part, " (owner %s, mode %04o)", facts.Owner, facts.Mode);
  } else {
    std::snprintf(part, sizeof part, " (owner %s)", facts.Owner);
  }
  Append(text, part);
}

// "user bbs" of the running user, or "this user".
void AppendUser(Text& text) {
  char user[64];
  host::CurrentUserName(user);
  if (user[0] == '\0') {
    Append(text, "this user");
    return;
  }
  Append(text, "user ");
  Append(text, user);
}

// What to do where the running user may not use a name as the run must
// (`bits`: what its owner needs, "rw" of a file, "wx" of a directory). Of
// the user's own, its mode is at fault; of another user's, the run is
// that user's to make, once the mode lets that user.
void AppendRemedy(Text& text, const host::PathFacts& facts, const char* bits, const Text& path,
                  const char* noun) {
  unsigned needed = bits[0] == 'r' ? 0600u : 0300u;
  bool ownerMay = !facts.ModeKnown || (facts.Mode & needed) == needed;
  if (facts.OwnedByRunner || !ownerMay) {
    Append(text, "; chmod u+");
    Append(text, bits);
    Append(text, " ");
    Append(text, path);
  }
  if (facts.OwnedByRunner || facts.Owner[0] == '\0') return;
  Append(text, ownerMay ? "; run aliasidx as " : ", then run aliasidx as ");
  Append(text, facts.Owner);
  Append(text, ", the board's user");
  if (!ownerMay) return;
  Append(text, ", or give the ");
  Append(text, noun);
  Append(text, " to that user");
}

// "user nobody may not read it (owner bbs, mode 0640); ...", or "... may
// not read its own file (mode 0000); chmod u+rw PATH" (`deed` "read" or
// "write").
void AppendFileMayNot(Text& text, const host::PathFacts& facts, const char* deed, const Text& path) {
  AppendUser(text);
  Append(text, " may not ");
  Append(text, deed);
  if (facts.OwnedByRunner) {
    Append(text, " its own file");
    AppendMode(text, facts);
  } else {
    Append(text, " it");
    AppendOwnership(text, facts);
  }
  AppendRemedy(text, facts, "rw", path, "file");
}

// A new file refused by its directory's permission.
void AppendMayNotMakeIn(Text& text, const Text& directory) {
  host::PathFacts facts;
  host::InquirePath(directory.Chars, facts);
  AppendUser(text);
  Append(text, facts.OwnedByRunner ? " may not make files in its own directory " : " may not make files in ");
  Append(text, directory);
  if (facts.OwnedByRunner) {
    AppendMode(text, facts);
  } else {
    AppendOwnership(text, facts);
  }
  AppendRemedy(text, facts, "wx", directory, "directory");
}

// Why the directory that would hold the name at host path `shown` holds
// nothing: its path and "does not exist", "is a loop of symbolic links",
// "is not a directory"; false, nothing appended, when it is a directory.
bool AppendDirectoryCause(Text& text, const Text& shown) {
  Text directory = DirectoryPart(shown);
  host::PathFacts facts;
  host::InquirePath(directory.Chars, facts);
  if (facts.Exists && facts.Directory) return false;
  Append(text, directory);
  if (facts.LinkLoop) {
    Append(text, " is a loop of symbolic links");
  } else if (facts.Exists && !facts.Link) {
    Append(text, " is not a directory");
  } else {
    Append(text, " does not exist");
  }
  return true;
}

// The cause of a 5 (access denied) on an open or create.
void AppendDenied(Text& text, const host::PathFacts& facts, const Text& shownPath, FileUse use) {
  Refusal refusal = DosLastRefusal();
  // The host's own refusal of a link (the create never follows one) is the
  // file services' refusal all the same.
  if (refusal == Refusal::None && use == FileUse::Create && facts.Link) refusal = Refusal::Link;
  switch (refusal) {
    case Refusal::NotAFile:
      Append(text, "is not a plain file");
      return;
    case Refusal::NoSingleOwner:
      Append(text, DosRightsAccount());
      Append(text, "; run aliasidx as the board's user, or give the board's directories and files to that one user");
      return;
    case Refusal::IdentityNotTaken:
      Append(text, DosRightsAccount());
      Append(text, "; run aliasidx as that user");
      return;
    case Refusal::Link:
      Append(text, "is a link; aliasidx never cuts a file through a link: remove it, and ALIAS.SL2 is made anew");
      return;
    case Refusal::OtherNames:
      Append(text,
             "has another name as well (a hard link); aliasidx never cuts a file known under another name: remove "
             "the other name");
      return;
    case Refusal::ReadOnly: Append(text, "is read-only; make it writable for the board"); return;
    case Refusal::GuardedFile:
      Append(text, "is USER.SL2 itself under another name; ALIAS.SL2 must be a file of its own");
      return;
    case Refusal::HeaderLocked:
      Append(text, "another node holds its header locked; run again once that node is done with it");
      return;
    case Refusal::NotThePinnedFile: Append(text, "was replaced by another file during the run; run again"); return;
    case Refusal::None: break;
  }
  if (facts.ReadOnlyVolume) {
    Append(text, "lies on a file system mounted read-only");
    return;
  }
  if (!facts.Exists && use == FileUse::Create && !facts.DirectoryMayWrite) {
    AppendMayNotMakeIn(text, DirectoryPart(shownPath));
    return;
  }
  if (facts.Exists && !facts.MayRead) {
    AppendFileMayNot(text, facts, "read", shownPath);
    return;
  }
  if (facts.Exists && facts.ReadOnlyFile) {
    Append(text, "is read-only; make it writable for the board");
    return;
  }
  if (facts.Exists && !facts.MayWrite) {
    AppendFileMayNot(text, facts, "write", shownPath);
    return;
  }
  Append(text, "access denied");
}

// Copies the text, so the caller's buffers may go away before the exit path writes the line.
void Note(const Text& text) {
  noted = text;
  haveNote = true;
}

void CopyOut(const Text& text, char (&out)[kReasonPathMax]) {
  size_t n = text.Length < sizeof out - 1 ? text.Length : sizeof out - 1;
  std::memcpy(out, text.Chars, n);
  out[n] = '\0';
}

}  // namespace

void NoteReason(const char* text) {
  Text t;
  Append(t, text);
  Note(t);
}

void NoteReasonUnlessNoted(const char* text) {
  if (!haveNote) NoteReason(text);
}

// Takes the length from the string itself; its characters need no terminator.
void NoteReason(const PString& text) {
  Text t;
  Append(t, text.Chars, text.Length);
  Note(t);
}

// What a name is when it is no file comes first, whatever the call that
// met it answered (a FIFO's read, a device's short read, a directory's
// open): only a create meets a link before what it leads to.
void NoteFileReason(const char* dosName, FileUse use, DosCode code, const char* more) {
  Text shown = HostPath(dosName);
  Text text = shown;
  Append(text, ": ");
  host::PathFacts facts;
  FactsOf(dosName, facts);
  const char* notAFile = NotAFileCause(facts);
  if (notAFile != nullptr && !(use == FileUse::Create && facts.Link)) {
    Append(text, notAFile);
  } else {
    switch (code) {
      case DosFileNotFound:
      case DosPathNotFound:
        if (facts.DriveMissing) {
          char part[kReasonPathMax];
          DriveCause(dosName, part);
          Append(text, part);
        } else if (Text directory; AppendDirectoryCause(directory, shown)) {
          Append(text, "its directory ");
          Append(text, directory);
        } else if (code == DosFileNotFound) {
          Append(text, "does not exist");
        } else if (facts.LinkLoop) {
          Append(text, "is a loop of symbolic links");
        } else {
          Append(text, "path not found (DOS error 3)");
        }
        break;
      case DosInvalidDrive: {
        char part[kReasonPathMax];
        DriveCause(dosName, part);
        Append(text, part);
        break;
      }
      case DosAccessDenied:
        if (use == FileUse::Read || use == FileUse::Write) {
          Append(text, "another node kept a lock over the bytes through every retry (about a minute)");
        } else {
          AppendDenied(text, facts, shown, use);
        }
        break;
      case DosLockViolation:
        if (use == FileUse::Lock) {
          Append(text,
                 "another node held its lock through all 46 attempts (about 23 seconds); run again when the "
                 "board is quieter");
        } else {
          Append(text, "another node kept a lock over the bytes through every retry (about a minute)");
        }
        break;
      case DosReadShort:
        Append(text, "is shorter than its records say (cut short or damaged); run aliasidx-check --board");
        break;
      case DosWriteShort:
        Append(text, "the disk is full, or a quota or the file size limit was reached");
        break;
      case DosTooManyOpenFiles: Append(text, "too many files are open"); break;
      case DosNotEnoughMemory: Append(text, "not enough memory"); break;
      case DosWriteProtected:
        Append(text,
               facts.ReadOnlyVolume ? "lies on a file system mounted read-only" : "the disk is write-protected");
        break;
      case DosDriveNotReady: Append(text, "the drive or network share is not ready"); break;
      case DosWriteFault: Append(text, "the disk reported a write fault"); break;
      case DosReadFault: Append(text, "the disk reported a read fault"); break;
      default: {
        char part[48];
        std::snprintf(part, sizeof part, "DOS error %u", static_cast<unsigned>(code));
        Append(text, part);
        break;
      }
    }
  }
  if (more != nullptr) {
    Append(text, "; ");
    Append(text, more);
  }
  Note(text);
}

void NoteFileText(const char* dosName, const char* cause) {
  Text text = HostPath(dosName);
  Append(text, ": ");
  Append(text, cause);
  Note(text);
}

void ReasonPathOf(const char* dosName, char (&out)[kReasonPathMax], DosCode& mapping) {
  host::Path path;
  mapping = host::ResolveDosPath(dosName, path);
  if (mapping == DosOk) {
    host::PathFacts facts;
    host::InquirePath(path.Text, facts);
    if (facts.DriveMissing) mapping = DosInvalidDrive;
  }
  CopyOut(HostPath(dosName), out);
}

bool NameCause(const char* dosName, char (&out)[kReasonPathMax]) {
  host::PathFacts facts;
  FactsOf(dosName, facts);
  const char* cause = NotAFileCause(facts);
  if (cause == nullptr && facts.LinkLoop) cause = "is a loop of symbolic links";
  std::snprintf(out, sizeof out, "%s", cause != nullptr ? cause : "does not exist");
  return cause != nullptr;
}

bool DirectoryCause(const char* dosName, char (&out)[kReasonPathMax]) {
  Text cause;
  bool missing = AppendDirectoryCause(cause, HostPath(dosName));
  CopyOut(cause, out);
  return missing;
}

void DriveCause(const char* dosName, char (&out)[kReasonPathMax]) {
  // The letter also becomes part of the variable's name in the message, so "c:" must give
  // DOSDRIVE_C.
  char letter = dosName[0] >= 'a' && dosName[0] <= 'z' ? static_cast<char>(dosName[0] - 'a' + 'A') : dosName[0];
  if (host::kMapsDriveLetters) {
    std::snprintf(out, sizeof out,
                  "drive %c: is not mapped to a directory; set DOSDRIVE_%c to the directory that holds drive %c:'s "
                  "files",
                  letter, letter, letter);
  } else {
    std::snprintf(out, sizeof out, "drive %c: does not exist on this machine", letter);
  }
}

void WriteReason() {
  if (!haveNote) return;
  // Lowered so that a second call on the way out writes nothing.
  haveNote = false;
  WriteLine(noted);
}

void ForgetReason() { haveNote = false; }

void WaitNotice(const char* dosName, const char* what) {
  if (!host::ErrorIsTerminal()) return;
  // Built in a Text of its own: a notice during a wait leaves the noted reason as it is.
  Text text = HostPath(dosName);
  Append(text, ": ");
  Append(text, what);
  WriteLine(text);
}
