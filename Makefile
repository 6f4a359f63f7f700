# Front door for newcomers: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 4)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all build test test-plain test-asan demo install uninstall package clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-plain test-asan

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DALIASIDX_SANITIZE=ON

test-asan: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# A small sample board in $(BUILD)/demo, and a run of aliasidx on it.
demo: build
	rm -rf $(BUILD)/demo
	$(BUILD)/tools/mkboard $(BUILD)/demo --sample
	cd $(BUILD)/demo && ../app/aliasidx -P

# The list of installed files is kept apart from CMake's own manifest,
# which `make package` overwrites with its staging paths. Give uninstall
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

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
