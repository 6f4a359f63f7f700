# Front door for newcomers: `make demo` and `make test`.
BUILD         ?= build
ASAN_BUILD    ?= build-asan
RELEASE_BUILD ?= build-release
CLANG_BUILD   ?= build-clang
WINDOWS_BUILD ?= build-windows
PACKAGE_DIR   ?= $(BUILD)/package
PREFIX        ?= /usr/local
JOBS          ?= $(shell nproc 2>/dev/null || echo 4)
GENERATOR     := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build test check test-plain test-asan test-release test-clang demo \
        install uninstall package check-package clean windows windows-test

all: build

# Warnings are errors in the builds of the tests only: a user's `make
# install` or `make demo` with another compiler must not break on a new
# warning. The other trees of the tests are configured with -Werror;
# $(BUILD) serves the demo and the tests alike, so its compiles keep what
# they warned beside their objects and the tests fail on any warning kept
# (cmake/keep_warnings.sh): `make test` after `make demo` compiles nothing
# twice. $(call werror,DIR) and $(call kept,DIR) switch either on in a
# tree configured before.
werror = grep -qx 'ALIASIDX_WERROR:BOOL=ON' $(1)/CMakeCache.txt || cmake -S . -B $(1) -DALIASIDX_WERROR=ON
kept = grep -qx 'ALIASIDX_KEEP_WARNINGS:BOOL=ON' $(1)/CMakeCache.txt || \
  cmake -S . -B $(1) -DALIASIDX_KEEP_WARNINGS=ON -DALIASIDX_WERROR=OFF
no_warnings = sh cmake/keep_warnings.sh --report $(1)

# $(BUILD) compiles with the hardening flags of the Debian package's build
# (dpkg-buildflags with debian/rules' DEB_BUILD_MAINT_OPTIONS), where
# dpkg-dev is installed: what they alone make the compiler warn of stops
# `make test` as any warning does. $(call hardened,DIR) gives a tree
# configured before them the flags of this machine.
buildflags = $(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1) 2>/dev/null)
HARDENING_CXXFLAGS := $(strip $(call buildflags,CPPFLAGS) $(call buildflags,CXXFLAGS))
HARDENING_LDFLAGS := $(strip $(call buildflags,LDFLAGS))
hardening = "-DALIASIDX_HARDENING_CXXFLAGS=$(HARDENING_CXXFLAGS)" "-DALIASIDX_HARDENING_LDFLAGS=$(HARDENING_LDFLAGS)"
hardened = grep -qxF 'ALIASIDX_HARDENING_CXXFLAGS:STRING=$(HARDENING_CXXFLAGS)' $(1)/CMakeCache.txt && \
  grep -qxF 'ALIASIDX_HARDENING_LDFLAGS:STRING=$(HARDENING_LDFLAGS)' $(1)/CMakeCache.txt || \
  cmake -S . -B $(1) $(hardening)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DALIASIDX_KEEP_WARNINGS=ON $(hardening)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-plain test-asan

test-plain: $(BUILD)/CMakeCache.txt
	@$(call kept,$(BUILD))
	@$(call hardened,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	@$(call no_warnings,$(BUILD))
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The quick loop: the plain suite without the slow whole-job, power-loss
# and stress tests (CTest label "slow"), in well under half a minute once
# built. `make test` runs them all.
check: $(BUILD)/CMakeCache.txt
	@$(call kept,$(BUILD))
	@$(call hardened,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	@$(call no_warnings,$(BUILD))
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --label-exclude slow

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DALIASIDX_SANITIZE=ON -DALIASIDX_WERROR=ON

test-asan: $(ASAN_BUILD)/CMakeCache.txt
	@$(call werror,$(ASAN_BUILD))
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The rest of the build matrix (run by .ci/run): g++ at -O3, and clang,
# each with warnings as errors and the plain suite.
$(RELEASE_BUILD)/CMakeCache.txt:
	cmake -S . -B $(RELEASE_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DALIASIDX_WERROR=ON

test-release: $(RELEASE_BUILD)/CMakeCache.txt
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	ctest --test-dir $(RELEASE_BUILD) --output-on-failure -j $(JOBS)

$(CLANG_BUILD)/CMakeCache.txt:
	cmake -S . -B $(CLANG_BUILD) $(GENERATOR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DALIASIDX_WERROR=ON

test-clang: $(CLANG_BUILD)/CMakeCache.txt
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS)

# Windows: aliasidx.exe and aliasidx-check.exe cross-built with mingw-w64
# into $(WINDOWS_BUILD)/app and $(WINDOWS_BUILD)/tools (docs/windows.md).
$(WINDOWS_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALIASIDX_WERROR=ON

windows: $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target aliasidx aliasidx-check

# The Windows tests under Wine, in a Wine prefix of their own: the Windows
# build's suite (simulated platform, the Windows host's own test), then the
# whole-job tests of the POSIX build run against the Windows program
# (tests/wine_jobs.sh), then the Windows checker and board search on boards
# of each verdict and name (tests/wine_check.sh). The first start of Wine
# in a new prefix takes a while. One Wine server is kept for the whole target and ended after it:
# a server that a test's program started would hold that test's output
# pipe open for its seconds of lingering, and every run would last that long.
windows-test: export WINEPREFIX := $(CURDIR)/$(WINDOWS_BUILD)/wineprefix
windows-test: export WINEDEBUG := -all
windows-test: $(WINDOWS_BUILD)/CMakeCache.txt $(BUILD)/CMakeCache.txt
	@$(call kept,$(BUILD))
	@test -f "$$WINEPREFIX/system.reg" || { echo "wineboot --init ($$WINEPREFIX)"; wineboot --init; wineserver -w; }
	@wineserver -k 2>/dev/null; wineserver -w
	wineserver -p </dev/null >/dev/null 2>&1
	@# One program first and alone: the server's first start of the prefix's
	@# services must not meet several test programs starting at once.
	wine cmd.exe /c exit </dev/null >/dev/null 2>&1
	@# Wine now and then fails to start a program on a loaded machine, so a
	@# failed test is run once more (tests/wine_jobs.sh does the same).
	status=0; \
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) && cmake --build $(BUILD) -j $(JOBS) && \
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2 && \
	bash tests/wine_jobs.sh $(BUILD) $(WINDOWS_BUILD) && bash tests/wine_check.sh $(BUILD) $(WINDOWS_BUILD) || status=$$?; \
	wineserver -k; exit $$status

# A small sample board in $(BUILD)/demo, and a run of aliasidx on it: only
# the two programs it runs are built.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target aliasidx mkboard
	rm -rf $(BUILD)/demo
	$(BUILD)/tools/mkboard $(BUILD)/demo --sample
	cd $(BUILD)/demo && ../app/aliasidx -P

# The list of installed files is kept apart from CMake's own manifest,
# which the next `cmake --install` of the tree overwrites. Give uninstall
# the DESTDIR that install was given.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	cp $(BUILD)/install_manifest.txt $(BUILD)/installed-files.txt

uninstall:
	@if [ -f $(BUILD)/installed-files.txt ]; then \
	  while IFS= read -r f || [ -n "$$f" ]; do \
	    if [ -e "$(DESTDIR)$$f" ]; then rm -f -- "$(DESTDIR)$$f" && echo "removed $(DESTDIR)$$f" || exit 1; fi; \
	  done < $(BUILD)/installed-files.txt; \
	  rm -f $(BUILD)/installed-files.txt; \
	else echo "nothing to uninstall: no $(BUILD)/installed-files.txt"; fi

# The Debian package, built from debian/ as a distribution builds it, in a
# copy of the source tree under $(PACKAGE_DIR) (dpkg-buildpackage writes
# into the source tree and its parent). The build runs the plain suite;
# DEB_BUILD_OPTIONS=nocheck leaves it out.
package:
	@command -v dpkg-buildpackage >/dev/null 2>&1 || { echo "make package needs dpkg-dev and debhelper (apt-get install dpkg-dev debhelper)"; exit 1; }
	rm -rf $(PACKAGE_DIR)
	mkdir -p $(PACKAGE_DIR)/aliasidx
	tar -c --exclude-vcs --exclude='./build*' --exclude='./fuzz-build*' --exclude='./obj-*' \
	  --exclude='./$(BUILD)' --exclude='./$(PACKAGE_DIR)' -f - . | tar -x -C $(PACKAGE_DIR)/aliasidx
	cd $(PACKAGE_DIR)/aliasidx && dpkg-buildpackage -us -uc -b -J$(JOBS)
	rm -rf $(PACKAGE_DIR)/aliasidx
	@ls -1 $(PACKAGE_DIR)/*.deb

# The package that `make package` built: its fields and files, its programs
# run on a sample board, and lintian's verdict where lintian is installed
# (no error and no warning; info and pedantic tags are shown).
check-package: build
	bash tests/release/release_check.sh package $(BUILD) $(CURDIR) $(BUILD)/tools/mkboard cmake $(PACKAGE_DIR)
	@if command -v lintian >/dev/null 2>&1; then \
	  echo "lintian $(PACKAGE_DIR)/aliasidx_*.changes"; \
	  lintian --display-info --pedantic --fail-on error,warning $(PACKAGE_DIR)/aliasidx_*.changes; \
	else echo "lintian is not installed: the package was not linted"; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(CLANG_BUILD) $(WINDOWS_BUILD)
