"""Stand-in for the application's `config` module: kestrin imports it only
for what importing it does, so it records that it was imported."""

imported = True
