// The operator's reasons (platform/reasons.h): the one noted reason of the
// road under way, a file's cause worked out from the DOS code, the file
// services' refusal and what the host tells of the name, and the line on
// standard error.
#include "platform/reasons.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/host.h"

namespace {

// Longer than a length-prefixed string: a host path alone may take 255.
struct Text {
  char Chars[1024] = {};
  size_t Length = 0;
};

Text noted;
bool haveNote = false;

void Append(Text& text, const char* more, size_t n) {
  if (n > sizeof text.Chars - 1 - text.Length) n = sizeof text.Chars - 1 - text.Length;
  std::memcpy(text.Chars + text.Length, more, n);
  text.Length += n;
  text.Chars[text.Length] = '\0';
}
void Append(Text& text, const char* more) { Append(text, more, std::strlen(more)); }
void Append(Text& text, const Text& more) { Append(text, more.Chars, more.Length); }

// The line on standard error: "aliasidx: ", the text, the host's line end.
void WriteLine(const Text& text) {
  Text line;
  Append(line, "aliasidx: ");
  Append(line, text);
  Append(line, host::kLineEnd);
  host::ErrorWrite(line.Chars, line.Length);
}

bool IsAbsolute(const char* path) {
  return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// "owner bbs, mode 0640" of the facts, for a permission cause.
void AppendOwnership(Text& text, const host::PathFacts& facts) {
  if (facts.Owner[0] == '\0') return;
  char part[128];
  if (facts.Mode != 0) {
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

void AppendRunAsOwner(Text& text, const host::PathFacts& facts) {
  if (facts.Owner[0] == '\0') return;
  Append(text, "; run aliasidx as ");
  Append(text, facts.Owner);
  Append(text, ", the board's user, or give the file to that user");
}

// The directory part of a host path, for a directory that is missing or
// not writable.
Text DirectoryPart(const Text& path) {
  size_t end = 0;
  for (size_t i = 0; i < path.Length; ++i)
    if (path.Chars[i] == '/' || path.Chars[i] == '\\') end = i;
  if (end == 0 && path.Length > 0 && (path.Chars[0] == '/' || path.Chars[0] == '\\')) end = 1;
  Text directory;
  if (end == 0) {
    Append(directory, ".");
  } else {
    Append(directory, path.Chars, end);
  }
  return directory;
}

// The cause of a 5 (access denied) on an open or create.
void AppendDenied(Text& text, const char* hostPath, const Text& shownPath, FileUse use) {
  host::PathFacts facts;
  host::InquirePath(hostPath, facts);
  Refusal refusal = DosLastRefusal();
  // The host's own refusal of a link (the create never follows one) is the
  // file services' refusal all the same.
  if (refusal == Refusal::None && use == FileUse::Create && facts.Link) refusal = Refusal::Link;
  switch (refusal) {
    case Refusal::NotAFile:
      switch (facts.Kind) {
        case host::FileKind::Directory: Append(text, "is a directory, not a file"); return;
        case host::FileKind::Fifo: Append(text, "is a FIFO, not a file"); return;
        case host::FileKind::Device: Append(text, "is a device, not a file"); return;
        default: Append(text, "is not a plain file (a socket or another special file)"); return;
      }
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
    AppendUser(text);
    Append(text, " may not make files in ");
    Append(text, DirectoryPart(shownPath));
    return;
  }
  if (facts.Exists && facts.Directory) {
    Append(text, "is a directory, not a file");
    return;
  }
  if (facts.Exists && !facts.MayRead) {
    AppendUser(text);
    Append(text, " may not read it");
    AppendOwnership(text, facts);
    AppendRunAsOwner(text, facts);
    return;
  }
  if (facts.Exists && facts.ReadOnlyFile) {
    Append(text, "is read-only; make it writable for the board");
    return;
  }
  if (facts.Exists && !facts.MayWrite) {
    AppendUser(text);
    Append(text, " may not write it");
    AppendOwnership(text, facts);
    AppendRunAsOwner(text, facts);
    return;
  }
  Append(text, "access denied");
}

// A name on a drive the machine does not have (where drive letters are
// the system's own): said so, rather than that a directory is missing.
bool DriveMissing(const char* hostPath) {
  host::PathFacts facts;
  host::InquirePath(hostPath, facts);
  return facts.DriveMissing;
}

// The host path a reason names, absolute where the host can say.
Text HostPath(const char* dosName) {
  Text shown;
  host::Path path;
  if (host::ResolveDosPath(dosName, path) != DosOk) {
    Append(shown, dosName);
    return shown;
  }
  host::Path here;
  if (!IsAbsolute(path.Text) && host::CurrentDirectory(here)) {
    Append(shown, here.Text);
    if (shown.Length > 0 && shown.Chars[shown.Length - 1] != host::kPathSeparator)
      Append(shown, &host::kPathSeparator, 1);
  }
  Append(shown, path.Text);
  return shown;
}

void Note(const Text& text) {
  noted = text;
  haveNote = true;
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

void NoteReason(const PString& text) {
  Text t;
  Append(t, text.Chars, text.Length);
  Note(t);
}

void NoteFileReason(const char* dosName, FileUse use, DosCode code, const char* more) {
  Text shown = HostPath(dosName);
  Text text = shown;
  Append(text, ": ");
  host::Path path;
  bool mapped = host::ResolveDosPath(dosName, path) == DosOk;
  switch (code) {
    case DosFileNotFound: Append(text, "does not exist"); break;
    case DosPathNotFound:
      if (DriveMissing(mapped ? path.Text : dosName)) {
        char part[kReasonPathMax];
        DriveCause(dosName, part);
        Append(text, part);
        break;
      }
      Append(text, "its directory ");
      Append(text, DirectoryPart(shown));
      Append(text, " does not exist");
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
        AppendDenied(text, mapped ? path.Text : dosName, shown, use);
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
    case DosWriteShort: Append(text, "the disk is full, or a quota or the file size limit was reached"); break;
    case DosTooManyOpenFiles: Append(text, "too many files are open"); break;
    case DosNotEnoughMemory: Append(text, "not enough memory"); break;
    case DosWriteProtected: Append(text, "the disk is write-protected"); break;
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
  if (mapping == DosOk && DriveMissing(path.Text)) mapping = DosInvalidDrive;
  Text shown = HostPath(dosName);
  size_t n = shown.Length < sizeof out - 1 ? shown.Length : sizeof out - 1;
  std::memcpy(out, shown.Chars, n);
  out[n] = '\0';
}

void DriveCause(const char* dosName, char (&out)[kReasonPathMax]) {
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
  haveNote = false;
  WriteLine(noted);
}

void ForgetReason() { haveNote = false; }

void WaitNotice(const char* dosName, const char* what) {
  if (!host::ErrorIsTerminal()) return;
  Text text = HostPath(dosName);
  Append(text, ": ");
  Append(text, what);
  WriteLine(text);
}
