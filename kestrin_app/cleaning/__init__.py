"""The cleaning application that kestrin calls through the five modules of
`outside/`: the condition language (`conditions`), window times
(`windows`), the counting service (`counting`), the limit test and raw
samples (`data`), the model registry (`registry`) and the notes of one
evaluation (`explain`).  It reads the data through the store alone."""
