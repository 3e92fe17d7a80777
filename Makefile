# The user's commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
STATE ?= $(CURDIR)/.run/state
# The emulated Windows host (machine key for protected secrets) of this checkout.
WINHOST ?= $(CURDIR)/.run/win

.PHONY: deps configure build test run bench clean

deps:
	@tools/install-deps
	@tools/install-test-peers

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: build
	@mkdir -p $(STATE)
	JUX_STATE_DIR=$(STATE) JUX_WIN_HOST=$(WINHOST) $(BUILD)/cmd/juxd/juxd $(ARGS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)
