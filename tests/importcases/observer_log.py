"""What the watching `config` saw, one entry per time it ran. It lives in a
module of its own so that it survives the removal of `config` from
sys.modules."""

runs = []
