# The two commands for a fresh machine: `make demo` and `make test` (and `make demo-intercom`).
# `make test` builds the suite in three configurations, one after the other:
#   native  in $(BUILD)/      the host's compiler
#   ppc     in $(PPC_BUILD)/  the unit's processor (32-bit big-endian PowerPC), run under qemu-user
#   san     in $(SAN_BUILD)/  native with AddressSanitizer and UndefinedBehaviorSanitizer
# then runs the three suites side by side (scripts/run-suite: the tests wait far more than
# they compute; the emulated tree's timing entries give way to the others'), and fails when
# any of them fails. `make test-native` (and
# -ppc, -san) builds and runs one of them alone.
# `make bench` builds the benchmarks natively in $(BENCH_BUILD)/, runs them and prints one table of all.
# `make package` makes the unit's packages (.tar.gz, .deb and the debug symbols' .ddeb) in
# a cross tree of their own, $(PACKAGE_BUILD)/.
BUILD ?= build
PPC_BUILD ?= build-ppc
SAN_BUILD ?= build-san
BENCH_BUILD ?= build-bench
DEMO_BUILD ?= build-demo
JOBS ?= $(shell nproc)
CONFIGS := native ppc san

# configure(DIR, OPTIONS): every tree is a Ninja tree; one that another generator made is
# started afresh (cmake refuses to change a tree's generator).
define configure
	@if [ -f $(1)/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(1)/CMakeCache.txt; then \
	  echo "== $(1)/ was made by another generator: starting it afresh"; rm -rf $(1); fi
	@cmake -G Ninja -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2)
endef

.PHONY: all deps build build-demo test bench demo demo-intercom package fuzz clean $(addprefix test-,$(CONFIGS)) $(addprefix build-,$(CONFIGS))

all: build

deps:
	@scripts/install-deps test

build: build-native

build-native: deps
	@echo "== [native] configuring and building in $(BUILD)/"
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)

# The stand-ins of outside programs come from the native build (UNIT_HOST_TOOL in sim/).
build-ppc: build-native
	@echo "== [ppc] configuring and building for powerpc-linux-gnu in $(PPC_BUILD)/"
	$(call configure,$(PPC_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
	  -DUNIT_HOST_TOOLS_DIR=$(abspath $(BUILD))/bin)
	cmake --build $(PPC_BUILD) -j $(JOBS)

build-san: deps
	@echo "== [san] configuring and building with sanitizers in $(SAN_BUILD)/"
	$(call configure,$(SAN_BUILD),-DUNIT_SANITIZE=ON)
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-native: build-native
	@echo "== [native] running the test suite in $(BUILD)/"
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-ppc: build-ppc
	@echo "== [ppc] running the test suite under qemu-ppc in $(PPC_BUILD)/"
	ctest --test-dir $(PPC_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-san: build-san
	@echo "== [san] running the test suite with sanitizers in $(SAN_BUILD)/"
	ctest --test-dir $(SAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Every configuration builds even when an earlier one failed, and the suites of all that
# built run, so that one run shows them all.
test: deps
	@start=$$(date +%s); failed=""; trees=""; times=""; \
	for c in $(CONFIGS); do \
	  case $$c in native) d=$(BUILD) ;; ppc) d=$(PPC_BUILD) ;; san) d=$(SAN_BUILD) ;; esac; \
	  s=$$(date +%s); \
	  if $(MAKE) --no-print-directory build-$$c; then trees="$$trees $$c=$$d"; else failed="$$failed $$c(build)"; fi; \
	  s=$$(( $$(date +%s) - s )); times="$$times $$c $$((s / 60)) min $$((s % 60)) s;"; \
	done; \
	[ -z "$$trees" ] || scripts/run-suite --yield ppc $$trees || failed="$$failed tests"; \
	s=$$(( $$(date +%s) - start )); \
	echo "== wall time of the builds:$$times"; \
	echo "== wall time of make test: $$((s / 60)) min $$((s % 60)) s"; \
	if [ -n "$$failed" ]; then echo "== FAILED:$$failed"; exit 1; fi; \
	echo "== all configurations passed: $(CONFIGS)"

# A tree of its own, so that the test builds never carry the benchmarks.
bench:
	@scripts/install-deps bench
	@echo "== [bench] configuring and building the benchmarks in $(BENCH_BUILD)/"
	$(call configure,$(BENCH_BUILD),-DUNIT_BENCH=ON -DUNIT_TESTS=OFF)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target micro_bench relay_floor saturate intercom_floor \
	  aucast duplexa unitctl boardsim
	scripts/bench --build $(BENCH_BUILD)
	scripts/live-bench --build $(BENCH_BUILD)
	scripts/intercom-bench --build $(BENCH_BUILD)
	@scripts/bench-summary --build $(BENCH_BUILD)

# The demos build only what they run, in a tree of their own without the tests, so that
# `make test` never inherits a configuration without them.
DEMO_TARGETS := aucast unitctl streamhost streamhostM pcmsend pcmcompare duplexa boardsim intercomwav
build-demo:
	@scripts/install-deps demo
	@echo "== [demo] configuring and building the programs and stand-ins in $(DEMO_BUILD)/"
	$(call configure,$(DEMO_BUILD),-DUNIT_TESTS=OFF) >/dev/null
	@cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(DEMO_TARGETS) >$(DEMO_BUILD)/build.log 2>&1 \
	  || { cat $(DEMO_BUILD)/build.log; exit 1; }

demo: build-demo
	@sim/unit/demo $(DEMO_BUILD)

# The programs for the unit, stripped, with their service units and documents, as a .tar.gz
# to unpack at / and as a Debian package, their debug symbols as a Debian package of their
# own; then lintian's verdict. A cross tree of its own builds what the packages hold and
# nothing else: no test, stand-in, benchmark or fuzz target.
PACKAGE_BUILD ?= build-package
package:
	@scripts/install-deps package
	@echo "== [package] configuring and building the unit's programs for powerpc-linux-gnu in $(PACKAGE_BUILD)/"
	$(call configure,$(PACKAGE_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
	  -DUNIT_TESTS=OFF -DUNIT_SIM=OFF)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target unit_programs
	rm -rf $(PACKAGE_BUILD)/packages
	cd $(PACKAGE_BUILD) && cpack
	lintian --fail-on error $(PACKAGE_BUILD)/packages/*.deb
	@echo "== the unit's packages:"; ls -1 $(abspath $(PACKAGE_BUILD))/packages/*.tar.gz \
	  $(abspath $(PACKAGE_BUILD))/packages/*.deb $(abspath $(PACKAGE_BUILD))/packages/*.ddeb

# Two units on a veth pair: a tone through one unit's intercom, what the other played as WAV.
demo-intercom: build-demo
	@sim/unit/demo-intercom $(DEMO_BUILD)

# The long fuzz campaign of every harness (clang's libFuzzer, sanitized, native), one after
# the other: a fixed number of executions each, then executions and findings per harness.
FUZZ_DIR ?= $(BUILD)/fuzz-campaign
FUZZ_RUNS ?= ts2es:10000000 convert:10000000 send_cmd:2000000 para_env:2000000 decode_packet:2000000
fuzz:
	@scripts/install-deps fuzz
	@mkdir -p $(FUZZ_DIR); rm -f $(FUZZ_DIR)/summary; failed=""; \
	for hr in $(FUZZ_RUNS); do \
	  h=$${hr%%:*}; r=$${hr#*:}; \
	  echo "== fuzzing $$h for $$r executions"; \
	  tests/fuzz/run_fuzz.sh $(CURDIR) $(abspath $(FUZZ_DIR)) 0 $$h $$r >$(FUZZ_DIR)/log.$$h 2>&1 \
	    || failed="$$failed $$h"; \
	  tail -1 $(FUZZ_DIR)/log.$$h | tee -a $(FUZZ_DIR)/summary; \
	done; \
	echo "== fuzz campaign:"; cat $(FUZZ_DIR)/summary; \
	if [ -n "$$failed" ]; then echo "== harnesses with findings:$$failed (see $(FUZZ_DIR)/HARNESS/findings)"; exit 1; fi

clean:
	rm -rf $(BUILD) $(PPC_BUILD) $(SAN_BUILD) $(BENCH_BUILD) $(DEMO_BUILD)
