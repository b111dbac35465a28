# Type information for the kestrin extension module, which has no Python
# source of its own for a type checker to read.

def main(input_info: object, /) -> str: ...
