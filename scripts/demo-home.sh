# Sourced by scripts/demo and scripts/screenshots: a throwaway installation of qvx-server with the
# processor host peer. demo_home_create makes the home (settings file, key material file 0600, a
# demo merchant parameter set in the parameter storage, the peer's test certificates), starts the
# peer on 127.0.0.1 and sets home, settings, key_material, client_port and work (the server's
# working folder). stop_all ends every process in pids; demo_finish, the scripts' exit handler,
# does that and removes the home (its keys and certificates too) unless keep_home is 1.

peers="$source_dir/tests/peers"
pids=()
home=""
keep_home="${keep_home:-0}"

stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

demo_finish() {
  stop_all
  [ -n "$home" ] || return 0
  if [ "$keep_home" = 1 ]; then
    echo "== the demo's home is kept: $home"
  else
    rm -rf "$home"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

demo_home_create() {
  home="$(mktemp -d /tmp/qvx-demo.XXXXXX)"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  export XDG_RUNTIME_DIR="$home/run"
  local config_dir="$XDG_CONFIG_HOME/Quintor Applications"
  work="$home/work"
  mkdir -p "$config_dir" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$home/processor" "$work"
  chmod 700 "$XDG_RUNTIME_DIR"

  # Key material: random key texts, every character kept by the mask; owner only.
  key_material="$config_dir/keymaterial.ini"
  python3 - "$key_material" <<'PY'
import os, secrets, string, sys
alphabet = string.ascii_letters + string.digits
def section(name):
    key = "".join(secrets.choice(alphabet) for _ in range(24))
    return "[%s]\nKey=%s\nMask=%s\n" % (name, key, "00" * len(key))
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, (section("LoginKeyMaterial") + section("DeploymentKeyMaterial")).encode())
os.close(fd)
PY

  # A demo merchant parameter set in the parameter storage: ten pieces of 50 characters.
  local parameter_file="$config_dir/MerchantParameters.dat"
  python3 - "$parameter_file" <<'PY'
import os, sys
values = ["18", "DEMO0001", "DEMOTERM0000001", "0", "0", "N", "", "N", "Y", "N", "0", "1", "",
          "18005550199", "5", "Demo Partner", "2", "00", "101$102"]
text = "3;" + "".join(value + ";" for value in values)
pieces = [text[i:i + 50] for i in range(0, 500, 50)]
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, "".join(piece + "\n" for piece in pieces).encode())
os.close(fd)
PY
  printf '101\x1cFront counter\r\n102\x1cDrive through\r\n' > "$work/LanesInfo.dat"

  # The processor host peer makes its test CA and certificates, then listens on 127.0.0.1.
  cat > "$home/processor/control" <<'CONTROL'
reply=answer src:00 urc:A auth:DEMO01 ref:000101 avs:Y cvv:M
reply=answer src:B7 urc:F ref:000102
reply=answer src:06 urc:X ref:000103 batch:7,1,1234,0,0,0,0,0,0
CONTROL
  python3 "$peers/processor_host.py" --dir "$home/processor" &
  pids+=($!)
  for _ in $(seq 1 300); do [ -s "$home/processor/port" ] && break; sleep 0.1; done
  [ -s "$home/processor/port" ] || { echo "the processor host peer did not start" >&2; return 1; }
  client_port="$(free_port)"

  settings="$config_dir/QVXVellmarkIP_Host.ini"
  cat > "$settings" <<INI
[Client]
Port = $client_port

[Processor]
PrimaryHost = 127.0.0.1
PrimaryPort = $(cat "$home/processor/port")
CaFile = $home/processor/ca.pem

[Storage]
ParameterFile = $parameter_file

[Crypto]
KeyStore = $XDG_DATA_HOME/Quintor Applications/keys
KeyMaterialFile = $key_material
INI
  log="$work/QUINTOR_LOGS/QVX$(date +%m%d%Y).log"
}

# demo_wait_started PID: returns once the server's interfaces run; fails when PID ended first.
demo_wait_started() {
  for _ in $(seq 1 600); do
    grep -q "Interfaces initialized successfully." "$log" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || { echo "the server ended at start-up" >&2; return 1; }
    sleep 0.1
  done
  echo "the server did not start its interfaces" >&2
  return 1
}

# demo_terminal KIND [options]: one request from the terminal peer; prints what it decoded.
demo_terminal() {
  python3 "$peers/pos_terminal.py" --port "$client_port" --key-material "$key_material" "$@"
}

# The demo's three requests: a credit sale, a decline and a batch summary.
demo_requests() {
  echo "== credit sale"
  demo_terminal sale --amount 12.34 --invoice 1001
  echo "== credit sale that the processor declines"
  demo_terminal sale --amount 56.78 --invoice 1002
  echo "== batch summary"
  demo_terminal batchsummary
}
