package main

// The web application's own endpoints that the agent host calls, and the one way this stand-in
// differs from a bare PocketBase: a request whose token does not verify (expired, revoked, forged)
// is answered 401, as the web application does, instead of being served as a guest.

import (
	"net/http"

	"github.com/pocketbase/dbx"
	"github.com/pocketbase/pocketbase/apis"
	"github.com/pocketbase/pocketbase/core"
	"github.com/pocketbase/pocketbase/tools/hook"
)

const invalidToken = "The request requires valid record authorization token."

const rejectInvalidTokensId = "veltraneRejectInvalidTokens"

func registerRoutes(se *core.ServeEvent) {
	se.Router.Bind(&hook.Handler[*core.RequestEvent]{
		Id:       rejectInvalidTokensId,
		Priority: apis.DefaultLoadAuthTokenMiddlewarePriority + 1,
		Func: func(e *core.RequestEvent) error {
			if e.Auth == nil && e.Request.Header.Get("Authorization") != "" {
				return e.UnauthorizedError(invalidToken, nil)
			}
			return e.Next()
		},
	})

	user := se.Router.Group("/api/user")
	user.Bind(apis.RequireAuth("users"))
	user.GET("/agents", listUserAgents)
	user.POST("/tokens", mintAgentToken)

	helpers := se.Router.Group("/v1/helpers")
	helpers.Bind(apis.RequireAuth("users"))
	helpers.GET("/roots", listStorageRoots)
	registerSetupRoutes(se)
	registerHostRoutes(se)
	registerHelpersForward(se)
}

// listStorageRoots answers {"items": [...]}: the item of every storage_roots record, by position.
func listStorageRoots(e *core.RequestEvent) error {
	records, err := e.App.FindRecordsByFilter("storage_roots", "", "position", 0, 0)
	if err != nil {
		return e.InternalServerError("", err)
	}
	items := make([]any, 0, len(records))
	for _, record := range records {
		items = append(items, record.Get("item"))
	}
	return e.JSON(http.StatusOK, map[string]any{"items": items})
}

// listUserAgents answers {"agents": [...]}: the users records that the signed-in user owns.
func listUserAgents(e *core.RequestEvent) error {
	agents, err := e.App.FindAllRecords("users", dbx.HashExp{"owner": e.Auth.Id})
	if err != nil {
		return e.InternalServerError("", err)
	}
	return e.JSON(http.StatusOK, map[string]any{"agents": agents})
}

type mintBody struct {
	Name    string `json:"name"`
	Scope   string `json:"scope"`
	Kind    string `json:"kind"`
	Machine string `json:"machine"`
	UserId  string `json:"user_id"`
}

// mintAgentToken answers {"raw_token": ...}, a token of one of the signed-in user's agents.
func mintAgentToken(e *core.RequestEvent) error {
	var body mintBody
	if err := e.BindBody(&body); err != nil {
		return e.BadRequestError("", err)
	}
	agent, err := e.App.FindRecordById("users", body.UserId)
	if err != nil || agent.GetString("owner") != e.Auth.Id {
		return e.NotFoundError("", nil)
	}
	token, err := agent.NewAuthToken()
	if err != nil {
		return e.InternalServerError("", err)
	}
	return e.JSON(http.StatusOK, map[string]any{"raw_token": token})
}
